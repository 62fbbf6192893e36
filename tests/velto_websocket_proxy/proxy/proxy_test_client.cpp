// A plugin instance stand-in for the proxy tests: one ProxyTestClient in a process of its
// own, driven through standard input one command per line, one reply line each. It ends
// when its input closes.
//
//   parking on|off                          ok   (before attach: wait for records the way a
//                                                  plugin with KavoryIdleWait = 1 does)
//   attach                                  ok | fail
//   register NAME                           ok SERVER_PID | fail ERROR_TEXT | timeout
//   open URL [KEY]                          ok WS_ID IS_NEW NOTICE_FIRST | fail ERROR_TEXT | timeout
//                                           (KEY: a digest in 64 hex digits, or bytes that
//                                           stand for one)
//   close WS | unregister                   ok | fail | timeout
//   send WS TEXT...                         ok | fail | timeout
//   subscribe WS KINDS SYMBOLS              ok ALREADY | fail | timeout   (KINDS: q, t or qt;
//   unsubscribe WS KINDS SYMBOLS            ok | fail | timeout            SYMBOLS: A,B,...)
//   heartbeats on|off                       ok
//   raw TYPE LENGTH [OFFSET=U32]...         ok STATUS   (a record of LENGTH bytes of 'A', header
//                                                        pid and type set when they fit, then
//                                                        each OFFSET patched with the value)
//   frame WS MARKER TIMEOUT_MS              ok LENGTH FINGERPRINT | timeout   (WS 0: any)
//   frames                                  ok COUNT BROKEN   (frames taken since the last call)
//   take                                    ok COUNT BROKEN, then per frame taken since the last
//                                           call a line "WS LENGTH" and its LENGTH bytes with a
//                                           line end (a soak reads the broadcast this way)
//   closed WS TIMEOUT_MS                    ok | timeout
//   error WS MARKER TIMEOUT_MS              ok TEXT | timeout
//   holds WS                                ok 0|1
//   heartbeat-gaps                          ok COUNT MIN_MS MAX_MS
#include <cstdint>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "test_client.h"

namespace {

using namespace velto::websocket;
using namespace velto::websocket::testing;

const char* word(Outcome outcome) {
  switch (outcome) {
    case Outcome::Succeeded:
      return "ok";
    case Outcome::Failed:
      return "fail";
    case Outcome::Timeout:
      return "timeout";
  }
  return "?";
}

std::string restOf(std::istringstream& line) {
  std::string rest;
  std::getline(line, rest);
  if (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
  return rest;
}

std::string rawRecord(std::uint32_t pid, int type, std::size_t length, std::istringstream& patches) {
  std::string record(length, 'A');
  if (length >= 4) std::memcpy(record.data(), &pid, 4);
  if (length >= 5) record[4] = static_cast<char>(type);
  if (length >= 6) record[5] = 0;
  std::string patch;
  while (patches >> patch) {
    const std::size_t equals = patch.find('=');
    const std::size_t offset = std::stoul(patch.substr(0, equals));
    const auto value = static_cast<std::uint32_t>(std::stoul(patch.substr(equals + 1)));
    if (offset + 4 <= record.size()) std::memcpy(record.data() + offset, &value, 4);
  }
  return record;
}

std::string run(ProxyTestClient& client, const std::string& text) {
  std::istringstream line(text);
  std::string command;
  line >> command;
  std::ostringstream out;
  if (command == "pid") {
    return "ok " + std::to_string(client.pid());
  } else if (command == "parking") {
    std::string state;
    line >> state;
    client.setParking(state == "on");
    return "ok";
  } else if (command == "attach") {
    return client.attach(Millis(20000)) ? "ok" : "fail";
  } else if (command == "register") {
    std::string name, error;
    line >> name;
    const Outcome outcome = client.registerClient(name, &error);
    out << word(outcome) << ' ' << (outcome == Outcome::Succeeded ? std::to_string(client.serverPid()) : error);
  } else if (command == "open") {
    std::string url;
    std::string credentials;
    line >> url >> credentials;
    if (credentials.size() == 64 && credentials.find_first_not_of("0123456789abcdef") == std::string::npos) {
      std::string digest;
      for (std::size_t i = 0; i < 64; i += 2)
        digest += static_cast<char>(std::stoi(credentials.substr(i, 2), nullptr, 16));
      credentials = digest;
    }
    const OpenReply reply = client.open(url, credentials);
    out << word(reply.outcome) << ' ';
    if (reply.outcome == Outcome::Succeeded) {
      out << reply.ws_id << ' ' << reply.is_new << ' ' << reply.notice_first;
    } else {
      out << reply.error_text;
    }
  } else if (command == "close") {
    std::uint32_t ws = 0;
    line >> ws;
    out << word(client.close(ws));
  } else if (command == "unregister") {
    client.unregisterClient();
    out << "ok";
  } else if (command == "send") {
    std::uint32_t ws = 0;
    line >> ws;
    out << word(client.send(ws, restOf(line)));
  } else if (command == "subscribe" || command == "unsubscribe") {
    std::uint32_t ws = 0;
    std::string kindWord;
    std::string symbols;
    line >> ws >> kindWord >> symbols;
    std::uint8_t kinds = 0;
    if (kindWord.find('q') != std::string::npos) kinds |= kQuotes;
    if (kindWord.find('t') != std::string::npos) kinds |= kTrades;
    if (command == "subscribe") {
      bool already = false;
      const Outcome outcome = client.subscribe(ws, kinds, symbols, &already);
      out << word(outcome);
      if (outcome == Outcome::Succeeded) out << ' ' << already;
    } else {
      out << word(client.unsubscribe(ws, kinds, symbols));
    }
  } else if (command == "heartbeats") {
    std::string state;
    line >> state;
    client.setHeartbeats(state == "on");
    out << "ok";
  } else if (command == "reading") {
    std::string state;
    line >> state;
    client.setReading(state == "on");
    out << "ok";
  } else if (command == "raw") {
    int type = 0;
    std::size_t length = 0;
    line >> type >> length;
    const std::string record = rawRecord(client.pid(), type, length, line);
    out << "ok " << static_cast<int>(client.writeRaw(record, Millis(2000)));
  } else if (command == "reserve") {
    std::size_t length = 0;
    line >> length;
    client.reserveOnly(length);
    out << "ok";
  } else if (command == "frame" || command == "error") {
    std::uint32_t ws = 0;
    std::string marker;
    long timeout = 0;
    line >> ws >> marker >> timeout;
    if (command == "frame") {
      const auto frame = client.waitFrame(
          ws, [&](const Frame& f) { return f.bytes.find(marker) != std::string::npos; }, Millis(timeout));
      if (!frame) return "timeout";
      out << "ok " << frame->bytes.size() << ' ' << std::hex << fingerprint(frame->bytes);
    } else {
      const auto error = client.waitError(ws, marker, Millis(timeout));
      if (!error) return "timeout";
      out << "ok " << *error;
    }
  } else if (command == "frames") {
    out << "ok " << client.takeFrames().size() << ' ' << client.brokenFrames();
  } else if (command == "take") {
    const std::vector<Frame> frames = client.takeFrames();
    out << "ok " << frames.size() << ' ' << client.brokenFrames();
    for (const Frame& frame : frames) out << '\n' << frame.ws_id << ' ' << frame.bytes.size() << '\n' << frame.bytes;
  } else if (command == "closed") {
    std::uint32_t ws = 0;
    long timeout = 0;
    line >> ws >> timeout;
    return client.waitClosed(ws, Millis(timeout)) ? "ok" : "timeout";
  } else if (command == "holds") {
    std::uint32_t ws = 0;
    line >> ws;
    out << "ok " << client.holds(ws);
  } else if (command == "heartbeat-gaps") {
    const auto gaps = client.heartbeatGaps();
    std::int64_t low = 0, high = 0;
    for (std::size_t i = 0; i < gaps.size(); ++i) {
      low = i == 0 ? gaps[i] : std::min(low, gaps[i]);
      high = std::max(high, gaps[i]);
    }
    out << "ok " << gaps.size() << ' ' << low << ' ' << high;
  } else {
    out << "unknown command " << command;
  }
  return out.str();
}

}  // namespace

int main() {
  ProxyTestClient client;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::string reply;
    try {
      reply = run(client, line);
    } catch (const std::exception& error) {
      reply = std::string("error ") + error.what();
    }
    std::cout << reply << std::endl;
  }
  return 0;
}
