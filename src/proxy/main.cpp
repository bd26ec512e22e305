// The program's entry: the platform's preparation (proxy/Platform.h), then the body:
// the scripts check, the port, and the local server until an error ends it.
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "Qel/Util.h"
#include "QuillmarServer/Platform.h"
#include "QuillmarServer/ProxyServer.h"
#include "proxy/ChatRequests.h"
#include "proxy/PageHandler.h"
#include "proxy/Platform.h"

namespace {

bool is_regular_file(const char* path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

int main_body() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (is_regular_file("scripts/process-page.lua")) {
    Qel::consoleLine("Starting...");
  } else {
    Qel::consoleLine("WARNING: Trying to start without required files in the \"scripts\" directory.");
    Qel::consoleLine("         Did you unzip the files correctly?");
  }
  const Qel::Fallible<int64_t> port = QuillmarServer::port_setting(Qel::getEnvSetting("QUILLMAR_PORT"));

  int status = 1;  // the server only ever ends with an error
  try {
    QuillmarServer::runproxyserver(Proxy::proxyHandler, Proxy::handleChatRequest, port);
  } catch (const QuillmarServer::InterruptedError& e) {
    Qel::consoleLine("mainError: " + Qel::printedError(e));
    if (e.signalNumber() == SIGINT) status = 128 + SIGINT;
  } catch (const std::exception& e) {
    // The top of the program: every error that ends the server is printed here.
    Qel::consoleLine("mainError: " + Qel::printedError(e));
  }
  Qel::consoleLine("Done! (main finished)");
  return status;
}

}  // namespace

int main() { Proxy::platform_init(main_body); }
