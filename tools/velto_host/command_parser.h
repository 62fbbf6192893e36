// Reads one command line into a Command. Words are separated by blanks; a text in double quotes
// is one word (\" and \\ inside it stand for " and \); a line whose first word starts with '#'
// is a comment. An argument "$NAME" in place of a login key or secret is the value of the
// environment variable NAME, so that secrets need not appear on command lines or in scripts.
//
// Symbols are 1 to 32 letters, digits, '.', '-' or '_': the plugin puts them into request URLs
// as they are, so a symbol must not be able to add a path or a query of its own.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tools/velto_host/command.h"

namespace velto::host {

struct ParsedLine {
  bool empty = false;  // blank or comment: nothing to do
  std::optional<Command> command;
  std::string word;   // the command word (for the result of a line that failed to parse)
  std::string shown;  // the line as it may be echoed: no secret in it
  std::string error;  // set when the line is not a valid command
};

using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;

// True for a symbol as described above.
bool isValidSymbol(const std::string& symbol);

// Splits a line into words; false with `error` set for an unterminated quote or a control
// character.
bool splitWords(const std::string& line, std::vector<std::string>& words, std::string& error);

ParsedLine parseCommandLine(const std::string& line, const EnvironmentLookup& environment);
// With the process's environment.
ParsedLine parseCommandLine(const std::string& line);

// One line per command, for "help".
const std::vector<std::string>& commandSummary();

}  // namespace velto::host
