// The rating service behind the Shop music screenshots: the real service on a
// loopback port (LocalService), holding the votes and the report that the
// pictures show. The Linux screenshot driver starts one in its own process;
// ui_screenshot_service starts one for the Windows driver, which runs under
// Wine and reaches it over loopback.
#pragma once

#include "tests/ui/shop_fixture.h"

#include <string>

namespace fendrel::testing {

class ScreenshotService {
 public:
  ScreenshotService() {
    service::Store& store = service_.store();
    for (int m = 0; m < 6; ++m) store.vote("m" + std::to_string(m), "commons:File:Reverie.ogg", 1);
    for (int m = 0; m < 3; ++m)
      store.vote("m" + std::to_string(m), "commons:File:Arabesque No. 1.ogg", m == 0 ? -1 : 1);
    for (int m = 0; m < 2; ++m)
      store.vote("m" + std::to_string(m), "commons:File:Moment musical No. 3.ogg", -1);
    store.report("commons:File:Reverie.ogg", "bad_quality", "", Json::object());
  }

  // "http://127.0.0.1:PORT/fendrel"
  std::string base() const { return service_.base(); }

 private:
  LocalService service_;
};

}  // namespace fendrel::testing
