#include "tools/velto_host/host_callbacks.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "platform/interrupt.h"
#include "tools/velto_host/http_transfers.h"
#include "tools/velto_host/output.h"
#include "tools/velto_host/terminal_spinner.h"

namespace velto::host {

namespace {

// Long enough to spare the processor the plugin's tight polling loop, short enough that a reply
// is taken up at once (the wait ends as soon as the network has something).
constexpr std::chrono::milliseconds kProgressWait{5};

std::mutex servicesMutex;
HostServices services;
std::thread::id hostThread;
bool forgetNext = false;

// Whether the caller is on the host's thread; reports the call on standard error when not.
// Call with servicesMutex held.
bool onHostThread(const char* function) {
  if (std::this_thread::get_id() == hostThread) return true;
  std::fprintf(stderr, "velto_host: the plugin called the host's %s function from another thread than the host's\n",
               function);
  return false;
}

}  // namespace

void installHostServices(const HostServices& installed) {
  std::lock_guard<std::mutex> lock(servicesMutex);
  services = installed;
  // The calling thread becomes the host thread, so an install from another thread would stop
  // reportProgress from driving the transfers.
  hostThread = std::this_thread::get_id();
}

void showMessage(const char* text) {
  std::lock_guard<std::mutex> lock(servicesMutex);
  if (!onHostThread("error")) return;
  if (services.output != nullptr) services.output->message(text != nullptr ? text : "");
}

int reportProgress(int) {
  {
    std::lock_guard<std::mutex> lock(servicesMutex);
    if (onHostThread("progress")) {
      if (services.transfers != nullptr) services.transfers->pump(kProgressWait);
      if (services.spinner != nullptr) services.spinner->tick();
    }
  }
  return platform::interruptRequested() ? 0 : 1;
}

int httpSend(const char* url, const char* body, const char* header) {
  std::lock_guard<std::mutex> lock(servicesMutex);
  if (!onHostThread("send") || services.transfers == nullptr) return 0;
  const int id = services.transfers->send(url, body, header);
  if (id != 0 && forgetNext) {
    services.transfers->release(id);
    forgetNext = false;
  }
  return id;
}

void forgetNextTransfer() {
  std::lock_guard<std::mutex> lock(servicesMutex);
  forgetNext = true;
}

int httpStatus(int id) {
  std::lock_guard<std::mutex> lock(servicesMutex);
  if (!onHostThread("status")) return kUnknownId;
  return services.transfers != nullptr ? services.transfers->status(id) : kUnknownId;
}

int httpResult(int id, char* buffer, int size) {
  std::lock_guard<std::mutex> lock(servicesMutex);
  if (!onHostThread("result")) return kUnknownId;
  return services.transfers != nullptr ? services.transfers->result(id, buffer, size) : kUnknownId;
}

void httpFree(int id) {
  std::lock_guard<std::mutex> lock(servicesMutex);
  if (onHostThread("free") && services.transfers != nullptr) services.transfers->release(id);
}

}  // namespace velto::host
