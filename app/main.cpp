#include "app/zelvane_app.h"
#include "platform/window_backend.h"

int main(int argc, char** argv) {
  auto host = platform::CreateWindowHost(argc, argv);
  CZelvaneApp app(*host);
  app.InitInstance();
  return 0;
}
