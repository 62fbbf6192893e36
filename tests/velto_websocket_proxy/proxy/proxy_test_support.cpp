/*
 * Runs the programs of the proxy tests as child processes and gives the tests a handle on each:
 * the stream simulator is steered over HTTP, the proxy is watched through its console and log, and
 * a client answers commands line by line. Most helpers report failure as an empty string, 0 or -1,
 * so a test has to check what it gets. Under Wine the started process is only a loader, so each
 * console program carries a unique mark in its environment by which its real processes are found,
 * signalled and finally killed.
 */
#include "proxy_test_support.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace velto::websocket::testing {

namespace {

// curl may deliver a reply in several pieces, so each is appended. Returning any count other than
// the bytes received would make curl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Gives the reply's body, or an empty string when the transfer fails or exceeds ten seconds. An
// HTTP error status is no failure here: its body is returned like any other.
std::string http(const std::string& method, const std::string& url, const std::string* body) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return {};
  std::string reply;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  if (body != nullptr) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->c_str());
  const CURLcode result = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return result == CURLE_OK ? reply : std::string();
}

std::string jsonString(const std::string& text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      quoted += escaped;
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

int intMember(const std::string& reply, const char* name) {
  rapidjson::Document document;
  document.Parse(reply.c_str());
  // A reply that does not parse, such as the empty one of a failed request, leaves a null
  // document. `IsObject` must be asked first, because a member lookup is allowed on objects only.
  if (!document.IsObject() || !document.HasMember(name) || !document[name].IsInt()) return -1;
  return document[name].GetInt();
}

}  // namespace

// The condition is tested before the deadline, so it runs at least once even with a zero timeout,
// and one that comes true during the last sleep still counts.
bool waitUntil(Millis timeout, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

namespace {
// Windows' line ends as "\n" under Wine.
std::string withoutCarriageReturns(std::string text) {
  if (underWine()) {
    for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at)) text.erase(at, 1);
  }
  return text;
}
}  // namespace

// A file that cannot be opened reads as empty. Reading to the end of the stream, not by size, also
// suits files under /proc, which report size 0.
std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return withoutCarriageReturns(text.str());
}

namespace {
// A variable set to nothing counts as unset.
const char* environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}
}  // namespace

// The same variable holds the command that `commandFor` puts before a Windows program.
bool underWine() { return environment("VELTO_PROXY_TEST_WINE") != nullptr; }

// The environment can name another build to test; otherwise the path compiled in is used.
std::string proxyProgram() {
  const char* program = environment("VELTO_PROXY_TEST_PROXY");
  return program != nullptr ? program : VELTO_WEBSOCKET_PROXY;
}

std::string clientProgram() {
  const char* program = environment("VELTO_PROXY_TEST_CLIENT");
  return program != nullptr ? program : PROXY_TEST_CLIENT;
}

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> result;
  for (std::string w; in >> w;) result.push_back(w);
  return result;
}

// Blocks until no other process holds the lock, retrying when a signal interrupts the wait. If the
// file cannot be opened, the tests go on without a lock.
ProxyMachineLock::ProxyMachineLock() {
  // The lock belongs to the open file, not to the process. Without O_CLOEXEC a program started by
  // a test would inherit it and keep the lock after the destructor's close.
  fd_ = ::open("/tmp/velto_proxy_tests.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ != -1) {
    while (flock(fd_, LOCK_EX) == -1 && errno == EINTR) {
    }
  }
}

ProxyMachineLock::~ProxyMachineLock() {
  if (fd_ != -1) ::close(fd_);
}

std::string firstWord(const std::string& line) {
  const auto all = words(line);
  return all.empty() ? std::string() : all.front();
}

ScratchDir::ScratchDir() {
  // `mkdtemp` writes the chosen name over the X's, so this must be a writable array. On failure
  // `path_` stays empty, and the destructor then removes nothing.
  char pattern[] = "/tmp/velto_proxy_test_XXXXXX";
  if (mkdtemp(pattern) != nullptr) path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

// Creates missing parents too, accepts a directory that already exists, and throws when creation
// fails.
std::string ScratchDir::make(const std::string& relative) const {
  const std::string full = path_ + "/" + relative;
  std::filesystem::create_directories(full);
  return full;
}

namespace {

// Port 0 lets the system choose a free port; the constructor learns it from the line the simulator
// prints. The key is passed only together with a certificate.
std::vector<std::string> simulatorCommand(const std::string& tls_cert, const std::string& tls_key) {
  std::vector<std::string> command{
      "/usr/bin/python3",  KAVORY_SIM_SCRIPT, "--host", "127.0.0.1", "--port", "0", "--quote-interval-ms", "0",
      "--auth-timeout-ms", "600000"};
  if (!tls_cert.empty()) command.insert(command.end(), {"--tls-cert", tls_cert, "--tls-key", tls_key});
  return command;
}

}  // namespace

// Returns once the port is known, the simulator has ended or 20 seconds are over. `port_` remains
// 0 if no port was printed.
Simulator::Simulator(const std::string& tls_cert, const std::string& tls_key)
    : process_({.argv = simulatorCommand(tls_cert, tls_key)}), tls_(!tls_cert.empty()) {
  // The line end is part of the pattern so that a port printed in pieces, `43` and then `210`, is
  // not taken as 43.
  static const std::regex ready(R"(kavory_sim listening on https?://127\.0\.0\.1:(\d+)\n)");
  waitUntil(Millis(20000), [&] {
    std::smatch match;
    const std::string printed = process_.console();
    if (std::regex_search(printed, match, ready)) port_ = std::stoi(match[1]);
    return port_ != 0 || !process_.running();
  });
}

std::string Simulator::streamUrl(const std::string& path) const {
  return (tls_ ? "wss://127.0.0.1:" : "ws://127.0.0.1:") + std::to_string(port_) + path;
}

std::string Simulator::get(const std::string& path) const {
  return http("GET", "http://127.0.0.1:" + std::to_string(port_) + path, nullptr);
}

std::string Simulator::post(const std::string& path, const std::string& json) const {
  return http("POST", "http://127.0.0.1:" + std::to_string(port_) + path, &json);
}

// A failed or malformed reply also counts as 0, the same as no connections.
std::size_t Simulator::streamConnections() const {
  rapidjson::Document document;
  document.Parse(get("/_sim/stream/connections").c_str());
  if (!document.IsObject() || !document.HasMember("connections") || !document["connections"].IsArray()) return 0;
  return document["connections"].Size();
}

std::vector<std::string> Simulator::receivedTexts() const {
  rapidjson::Document document;
  document.Parse(get("/_sim/stream/log").c_str());
  std::vector<std::string> texts;
  if (!document.IsObject() || !document.HasMember("entries") || !document["entries"].IsArray()) return texts;
  for (const auto& entry : document["entries"].GetArray()) {
    if (entry.IsObject() && entry.HasMember("text") && entry["text"].IsString()) {
      // The length is passed along so that a text containing a NUL is kept whole.
      texts.emplace_back(entry["text"].GetString(), entry["text"].GetStringLength());
    }
  }
  return texts;
}

// Gives the number of connections the simulator says it sent to, or -1 when the request or its
// reply fails, so 0 means that nobody was connected.
int Simulator::sendToAll(const std::string& text) const {
  return intMember(post("/_sim/stream/send", "{\"text\":" + jsonString(text) + "}"), "sent");
}

int Simulator::dropAll() const { return intMember(post("/_sim/stream/drop", "{}"), "dropped"); }

namespace {

// Marks the environment of each program a test starts, so that its processes are found
// whatever process ids Wine gives them.
std::string newMark() {
  static int count = 0;
  // The test's process id separates test programs running side by side, the counter the programs
  // within one: `4711-1`, `4711-2`.
  return std::to_string(getpid()) + "-" + std::to_string(++count);
}

constexpr const char* kMarkName = "VELTO_PROXY_TEST_MARK";

// Entries in `environ` are separated by NULs and compared whole, so the mark `4711-1` does not
// match `4711-12`. A process that has ended or may not be read gives an empty text and so false.
bool environmentHolds(pid_t pid, const std::string& entry) {
  const std::string all = readFile("/proc/" + std::to_string(pid) + "/environ");
  for (std::size_t at = 0; at < all.size();) {
    const std::size_t end = std::min(all.find('\0', at), all.size());
    if (all.compare(at, end - at, entry) == 0) return true;
    at = end + 1;
  }
  return false;
}

// A wineserver that the program's start launched carries the program's environment, and so
// its mark, but it serves every Wine program of the prefix: it is never the program's process.
bool isWineServer(pid_t pid) { return readFile("/proc/" + std::to_string(pid) + "/comm").rfind("wineserver", 0) == 0; }

bool isWindowsProgram(const std::string& program) {
  return program.size() > 4 && program.compare(program.size() - 4, 4, ".exe") == 0;
}

// The command line that runs `program` here: the program itself, or under Wine a Windows
// program through wine (the simulator and the tools stay Linux programs).
std::vector<std::string> commandFor(const std::string& program, const std::vector<std::string>& args = {}) {
  std::vector<std::string> command{program};
  if (underWine() && isWindowsProgram(program)) command.insert(command.begin(), environment("VELTO_PROXY_TEST_WINE"));
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

kavory::testing::ChildProcess startConsoleProgram(const ConsoleProgram::Options& options, const std::string& mark) {
  kavory::testing::ChildOptions child{.streams = kavory::testing::Streams::captureTogether};
  for (const auto& [name, value] : options.environment) child.environment.emplace(name, value);
  // Set after the caller's variables, so the mark holds even if they contain the same name.
  child.environment[kMarkName] = mark;
  child.directory = options.directory;
  // Without arguments there is no `argv[0]` to read; one empty name stands in, so that
  // `command[0]` below exists.
  const std::vector<std::string> command =
      options.argv.empty() ? std::vector<std::string>{""}
                           : commandFor(options.argv[0], {options.argv.begin() + 1, options.argv.end()});
  return kavory::testing::ChildProcess(command[0], {command.begin() + 1, command.end()}, child);
}

}  // namespace

// The mark goes into the child's environment, so `mark_` must be initialised before `process_`,
// which depends on their order in the class.
ConsoleProgram::ConsoleProgram(const Options& options)
    : mark_(newMark()), process_(startConsoleProgram(options, mark_)) {}

// This runs before `process_` is destroyed, whose id `wineProcesses` still needs. Outside Wine the
// list is empty.
ConsoleProgram::~ConsoleProgram() {
  for (const pid_t pid : wineProcesses()) ::kill(pid, SIGKILL);
}

// Searches /proc for processes bearing this program's mark, leaving out the started loader and any
// wineserver. Outside Wine there is nothing to search for.
std::vector<pid_t> ConsoleProgram::wineProcesses() const {
  std::vector<pid_t> found;
  if (!underWine()) return found;
  const std::string marked = std::string(kMarkName) + "=" + mark_;
  std::error_code error;
  for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = process.path().filename().string();
    // Only directories named by digits are processes; the test also keeps `stoi` from throwing on
    // names such as `self`.
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const pid_t pid = std::stoi(name);
    if (pid != process_.pid() && environmentHolds(pid, marked) && !isWineServer(pid)) found.push_back(pid);
  }
  return found;
}

void ConsoleProgram::signal(int number) {
  // Under Wine the program's own process takes it (Wine makes an interrupt a console event);
  // the loader that was started waits for the program and ends with it.
  if (!underWine()) {
    process_.signal(number);
    return;
  }
  if (!process_.running()) return;
  for (const pid_t pid : wineProcesses()) ::kill(pid, number);
}

std::string ConsoleProgram::console() const { return withoutCarriageReturns(process_.output()); }

namespace {
// A missing file counts as empty, as the log may not exist before the first proxy writes it.
std::size_t fileSize(const std::string& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  return error ? 0 : static_cast<std::size_t>(size);
}
}  // namespace

ProxyProcess::ProxyProcess(const Options& options)
    : ConsoleProgram([&] {
        // The base class is built before any member, so its options are assembled in place from
        // the constructor's argument.
        ConsoleProgram::Options program;
        program.argv = {options.program};
        program.argv.insert(program.argv.end(), options.args.begin(), options.args.end());
        program.environment = options.environment;
        program.directory = options.directory;
        return program;
      }()),
      log_(options.directory + "/Log/WebsocketProxy.log") {
  logOffset_ = fileSize(log_);
}

// Outside Wine this is the child's own id. Under Wine the id is taken from the log and kept for
// later calls; 0 means that none was found before the proxy ended or 15 seconds passed.
unsigned ProxyProcess::selfPid() {
  if (!underWine()) return static_cast<unsigned>(pid());
  if (selfPid_ != 0) return selfPid_;
  // The first line after this start that a starting proxy writes with its own id: the owner's
  // start line, or the shutdown line of one that found another owner.
  static const std::regex named(R"((?:VeltoWebsocketProxy started\.|allowed\. Shutdown\.) PID=(\d+))");
  // A proxy that ended has written all it will: the wait ends with it.
  waitUntil(Millis(15000), [&] {
    // Asked before the log is read: in the other order a proxy could write its line and end
    // between the two, and the line would be missed.
    const bool ended = !running();
    const std::string all = readFile(log_);
    std::smatch match;
    const std::string since = all.size() > logOffset_ ? all.substr(logOffset_) : std::string();
    if (std::regex_search(since, match, named)) selfPid_ = static_cast<unsigned>(std::stoul(match[1]));
    return selfPid_ != 0 || ended;
  });
  return selfPid_;
}

namespace {
std::unique_ptr<kavory::testing::ChildProcess> startClient() {
  const std::vector<std::string> command = commandFor(clientProgram());
  return std::make_unique<kavory::testing::ChildProcess>(command[0],
                                                         std::vector<std::string>{command.begin() + 1, command.end()});
}
}  // namespace

Client::Client() : process_(startClient()) {
  std::string reply = ask("pid");
  // Under a loaded Wine the program's process is now and then not created at all, and Wine
  // says so in the program's place ("Application could not be started, ..."). Such a start is
  // made once more; a client that ran and answered otherwise is not.
  if (underWine() && reply.rfind("Application could not be started", 0) == 0) {
    std::fprintf(stderr, "[wine] the test client did not start: %s\n", reply.c_str());
    process_ = startClient();
    reply = ask("pid");
  }
  const auto answer = words(reply);
  // `pid_` is set only by a well-formed `ok PID` reply.
  if (answer.size() == 2 && answer[0] == "ok") pid_ = static_cast<unsigned>(std::stoul(answer[1]));
}

// Attaching has to come first. Gives the server's process id, so `ok 4711` becomes 4711, while
// `timeout` or a failure becomes 0.
unsigned Client::registerWithProxy() {
  if (ask("attach") != "ok") return 0;
  const auto reply = words(ask("register Kavory"));
  return reply.size() == 2 && reply[0] == "ok" ? static_cast<unsigned>(std::stoul(reply[1])) : 0;
}

unsigned Client::openWebsocket(const std::string& url, bool authenticate) {
  const auto reply = words(ask("open " + url));
  if (reply.size() != 4 || reply[0] != "ok") return 0;
  const auto id = static_cast<unsigned>(std::stoul(reply[1]));
  // Only the client whose open created the websocket authenticates it; one that joined gets `0` as
  // the third word, as in `ok 3 0 1`, and skips this.
  if (authenticate && reply[2] == "1" && !authenticateStream(id)) return 0;
  return id;
}

// The order is the stream's handshake: greeting, authentication, confirmation. The first step that
// fails ends it, and each wait lasts up to ten seconds.
bool Client::authenticateStream(unsigned ws_id) {
  const std::string id = std::to_string(ws_id);
  return firstWord(ask("frame " + id + " connected 10000")) == "ok" && ask("send " + id + " " + kStreamAuth) == "ok" &&
         firstWord(ask("frame " + id + " authenticated 10000")) == "ok";
}

// The caller's arguments follow the fixed ones on the command line.
ProxyProcess::Options proxyOptions(const std::string& directory, std::vector<std::string> args) {
  ProxyProcess::Options options;
  options.directory = directory;
  options.args = {"-s", "1048576"};
  options.args.insert(options.args.end(), args.begin(), args.end());
  return options;
}

// `ProxyProcess` builds the same path from its directory, so the two must change together.
std::string proxyLogPath(const ScratchDir& dir) { return dir.path() + "/Log/WebsocketProxy.log"; }

}  // namespace velto::websocket::testing
