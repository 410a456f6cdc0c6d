// The pages and browser scripts compiled into the program byte for byte
// (see cmake/EmbedAssets.cmake), so the device serves them with no files beside it.
#pragma once

#include <string_view>

#define WM_DECLARE_ASSET(name)           \
  extern "C" const char wm_asset_##name[]; \
  extern "C" const char wm_asset_##name##_end[];

WM_DECLARE_ASSET(jsqr_js)
WM_DECLARE_ASSET(qrcode_gen_js)
WM_DECLARE_ASSET(setup_html)
WM_DECLARE_ASSET(dashboard_html)
WM_DECLARE_ASSET(scanner_html)

#undef WM_DECLARE_ASSET

namespace wm::assets {

#define WM_ASSET_VIEW(fn, name) \
  inline std::string_view fn() { return std::string_view(wm_asset_##name, wm_asset_##name##_end - wm_asset_##name); }

WM_ASSET_VIEW(jsQR, jsqr_js)
WM_ASSET_VIEW(qrcodeGen, qrcode_gen_js)
WM_ASSET_VIEW(setupPage, setup_html)
WM_ASSET_VIEW(dashboardPage, dashboard_html)
WM_ASSET_VIEW(scannerPage, scanner_html)

#undef WM_ASSET_VIEW

}  // namespace wm::assets
