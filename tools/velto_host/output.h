// Everything the host prints: command results, the plugin's messages, live lines of a running
// command and the echo of script commands. Two forms:
//   person (default): "asset: ok  symbol=AAPL price=187.5 ..." with tables for lists of records;
//   --json: one JSON object per line, {"cmd":...,"ok":...,members...,"error":...}, and each plugin
//           message as {"cmd":"message","text":...}; live lines and echoes are left out.
// Every text that leaves passes the secret filter, so a secret shown by mistake (for example inside
// a plugin message) is printed as "***". Safe to call from any thread: the plugin's stream thread
// may show messages while the host's thread prints results.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "tools/velto_host/command_result.h"

namespace velto::host {

class TerminalSpinner;

class Output {
 public:
  // Writes to `out`; clears `spinner` (may be null) before every line.
  Output(std::FILE* out, bool json, TerminalSpinner* spinner);

  bool json() const { return json_; }

  // From now on `secret` is never printed. Texts shorter than four characters are not hidden, since
  // they would cut ordinary words apart and no real secret is that short.
  void addSecret(const std::string& secret);
  std::string hideSecrets(const std::string& text) const;

  void result(const CommandResult& result);
  void message(const std::string& text);
  // Person form only.
  void liveLine(const std::string& line);
  void echo(const std::string& commandLine);
  // The prompt of the interactive mode; in JSON mode it goes to standard error.
  void prompt(const std::string& text);

 private:
  void writeLine(const std::string& line);
  std::string personForm(const CommandResult& result) const;

  std::FILE* out_;
  bool json_;
  TerminalSpinner* spinner_;
  mutable std::mutex mutex_;
  std::vector<std::string> secrets_;
};

// The person form of one result, without secret filtering (exposed for tests).
std::string formatForPerson(const CommandResult& result);

}  // namespace velto::host
