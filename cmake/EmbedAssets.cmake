# Embeds files byte for byte through the assembler's .incbin, so a 250 KB script
# costs no code generation and cannot be altered by escaping. Each asset NAME
# becomes the symbols wm_asset_NAME and wm_asset_NAME_end (see src/web/assets.h).
function(wm_embed_assets out)
  set(body "")
  set(deps "")
  set(args ${ARGN})
  list(LENGTH args n)
  math(EXPR last "${n} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET args ${i} name)
    list(GET args ${j} path)
    if(WIN32)
      # PE/COFF: read-only data, one section per asset.
      set(section "    .section .rdata$wm_asset_${name},\"dr\"\n")
    else()
      set(section "    .section .rodata.wm_asset_${name},\"a\"\n")
    endif()
    string(APPEND body
      "${section}"
      "    .global wm_asset_${name}\n"
      "    .global wm_asset_${name}_end\n"
      "wm_asset_${name}:\n"
      "    .incbin \"${path}\"\n"
      "wm_asset_${name}_end:\n"
      "    .byte 0\n")
    list(APPEND deps ${path})
  endforeach()
  if(NOT WIN32)
    string(APPEND body "    .section .note.GNU-stack,\"\",@progbits\n")
  endif()
  file(WRITE ${out}.in "${body}")
  configure_file(${out}.in ${out} COPYONLY)
  set_source_files_properties(${out} PROPERTIES OBJECT_DEPENDS "${deps}")
endfunction()
