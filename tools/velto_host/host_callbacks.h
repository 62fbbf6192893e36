// The plain C functions that the host lends the plugin through BrokerOpen and BrokerHTTP. They
// forward to the host's services installed here: the HTTP transfers, the output for messages and
// the spinner. The plugin may call them only on the host's thread (the one that installed the
// services): a call from any other thread is reported on standard error, with the function's
// name, and does nothing more.
#pragma once

#include "plugin/core/broker_interface.h"

namespace velto::host {

class HttpTransfers;
class Output;
class TerminalSpinner;

struct HostServices {
  HttpTransfers* transfers = nullptr;
  Output* output = nullptr;
  TerminalSpinner* spinner = nullptr;  // may be null
};

// Makes `services` the ones the functions below use; call on the host's thread before the plugin
// gets the functions, and install empty services before the objects go away.
void installHostServices(const HostServices& services);

// The error function: shows one message on its own line.
void showMessage(const char* text);
// The progress function: moves the transfers along (waiting briefly for the network while any
// runs), turns the spinner, and returns 0 once the user pressed Ctrl-C, else 1.
int reportProgress(int progress);
// The HTTP functions (see http_transfers.h for what they return).
int httpSend(const char* url, const char* body, const char* header);
// A fault for tests of the plugin: the next transfer that httpSend starts is released at once,
// so that the plugin holds an id the host no longer knows and httpStatus answers -2 for it, as a
// host that lost track of a transfer would.
void forgetNextTransfer();
int httpStatus(int id);
int httpResult(int id, char* buffer, int size);
void httpFree(int id);

}  // namespace velto::host
