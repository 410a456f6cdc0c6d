; The event lead's installer: per user, no administrator rights, into a
; folder the user can write, because every file of the device (its database,
; certificate, protected store and log) lives beside the executable.
; A 64-bit installer for a 64-bit program (and Wine without its 32-bit half runs it).
Target amd64-unicode
!include "LogicLib.nsh"
!include "FileFunc.nsh"
RequestExecutionLevel user
SetCompressor /SOLID lzma

!ifndef VERSION
  !error "VERSION must be defined (makensis -DVERSION=...)"
!endif
!ifndef EXE
  !error "EXE must name the program to install"
!endif

Name "Wickmere Gate ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Wickmere Gate"
ShowInstDetails show
ShowUnInstDetails show

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section "Wickmere Gate"
  SetOutPath "$INSTDIR"
  File "/oname=wickmere-gate.exe" "${EXE}"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateDirectory "$SMPROGRAMS\Wickmere Gate"
  CreateShortcut "$SMPROGRAMS\Wickmere Gate\Wickmere Gate.lnk" "$INSTDIR\wickmere-gate.exe" "" "$INSTDIR\wickmere-gate.exe" 0
  CreateShortcut "$SMPROGRAMS\Wickmere Gate\Uninstall Wickmere Gate.lnk" "$INSTDIR\uninstall.exe"
  WriteRegStr HKCU "Software\Microsoft\Windows\CurrentVersion\Uninstall\WickmereGate" "DisplayName" "Wickmere Gate"
  WriteRegStr HKCU "Software\Microsoft\Windows\CurrentVersion\Uninstall\WickmereGate" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "Software\Microsoft\Windows\CurrentVersion\Uninstall\WickmereGate" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegDWORD HKCU "Software\Microsoft\Windows\CurrentVersion\Uninstall\WickmereGate" "NoModify" 1
SectionEnd

; The event's data stays unless the lead asks for it to go: in the dialog, or
; with /REMOVEDATA on a silent uninstall (/S).
Var RemoveData
Function un.onInit
  StrCpy $RemoveData "0"
  ${If} ${Silent}
    ${un.GetParameters} $0
    ${un.GetOptions} $0 "/REMOVEDATA" $1
    ${IfNot} ${Errors}
      StrCpy $RemoveData "1"
    ${EndIf}
  ${Else}
    MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 \
      "Also delete the event data (database, certificate, protected store, logs) in $INSTDIR?$\r$\nChoose No to keep it for a later installation." \
      IDNO keep
    StrCpy $RemoveData "1"
    keep:
  ${EndIf}
FunctionEnd

Section "Uninstall"
  Delete "$INSTDIR\wickmere-gate.exe"
  Delete "$INSTDIR\uninstall.exe"
  Delete "$SMPROGRAMS\Wickmere Gate\Wickmere Gate.lnk"
  Delete "$SMPROGRAMS\Wickmere Gate\Uninstall Wickmere Gate.lnk"
  RMDir "$SMPROGRAMS\Wickmere Gate"
  DeleteRegKey HKCU "Software\Microsoft\Windows\CurrentVersion\Uninstall\WickmereGate"
  ${If} $RemoveData == "1"
    RMDir /r "$INSTDIR"
  ${Else}
    RMDir "$INSTDIR"  ; only when nothing is left in it
  ${EndIf}
SectionEnd
