// The host functions the REST layer calls, lent to it by whoever builds its clients. The layer
// holds the address of one table and reads the pointers at every call, so functions the host
// lends after the clients exist are used.
#pragma once

#include <string>

namespace kavory {

struct HostCalls {
  void (*error)(const char* text) = nullptr;                                     // shows a message in the host's window
  int (*progress)(int progress) = nullptr;                                       // 0 back asks for an abort
  int (*send)(const char* url, const char* body, const char* header) = nullptr;  // body null: GET
  int (*status)(int id) = nullptr;  // >0 reply length, 0 running, <0 failed
  int (*result)(int id, char* buffer, int size) = nullptr;
  void (*free)(int id) = nullptr;

  // Shows `text` in the host's window; nothing happens while the host lent no such function.
  void showError(const char* text) const {
    if (error) error(text);
  }
  void showError(const std::string& text) const { showError(text.c_str()); }
  // Calls the host's progress function with `step`; true means carry on (also when the host lent
  // none).
  bool keepGoing(int step = 1) const { return !progress || progress(step) != 0; }
  bool canTransfer() const { return send && status && result && free; }
};

}  // namespace kavory
