#include "app/app_main.hpp"
#include "app/embedded_assets.hpp"

// The page and the icon are linked in here, so that the application library needs none of them.
int main() {
  fennimo::app::app_main(fennimo::app::embedded_files());
}
