// A client process for the cross-process tests of the proxy link: attaches to the two
// queues a test process created, runs one scenario, prints one line ("ok ..." or
// "fail: ...") and ends when its standard input closes.
//
//   proxy_link_peer exchange <client-server> <server-client> <server pid> <client> <sends> <rounds> <frames per round>
//   proxy_link_peer register <client-server> <server-client> <server pid>
//   proxy_link_peer late     <client-server> <server-client> <server pid> <frames>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/process.h"
#include "proxy_link_patterns.h"
#include "tessel_queue"
#include "velto_websocket_proxy/proxy_record_view.h"
#include "velto_websocket_proxy/proxy_record_writer.h"

namespace {

using namespace velto::websocket;
using namespace velto::websocket::testing;
using Clock = std::chrono::steady_clock;

const auto kDeadline = Clock::now() + std::chrono::seconds(60);

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void checkTime(const char* waitingFor) {
  if (Clock::now() > kDeadline) throw Failure(std::string("timed out waiting for ") + waitingFor);
}

// Retries like a plugin does while the proxy is still setting its queues up.
std::unique_ptr<ByteQueue> attach(const std::string& name) {
  for (;;) {
    try {
      return std::make_unique<ByteQueue>(name);
    } catch (const std::runtime_error&) {
      checkTime("the queues");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

struct Link {
  Link(const std::string& clientServer, const std::string& serverClient, std::uint32_t server)
      : events(attach(serverClient)),
        requests(attach(clientServer)),
        readIndex(events->initial_reading_index()),
        serverPid(server) {}

  Message::Status await(const Message& request, const char* what) {
    Message::Status status;
    while ((status = request.loadStatus()) == Message::Status::Pending) {
      checkTime(what);
      std::this_thread::yield();
    }
    return status;
  }

  void registerClient(const std::string& name) {
    RegisterMessage* request = writeRecord<RegisterMessage>(*requests, pid, MessageType::Register,
                                                            [&](RegisterMessage& r) { copyText(r.name, name); });
    if (await(request->header, "the Register reply") != Message::Status::Succeeded) throw Failure("Register failed");
    if (request->server_pid != serverPid)
      throw Failure("Register reply carries server_pid " + std::to_string(request->server_pid));
  }

  // The next record of the proxy side, skipping records of other writers; nullptr if none yet.
  const Message* nextEvent(std::uint32_t& count) {
    for (;;) {
      const auto [bytes, length] = events->read(readIndex);
      if (bytes == nullptr) return nullptr;
      const Message* header = viewRecord<Message>(bytes, length);
      if (header == nullptr) throw Failure("short record on the event queue");
      if (header->pid != serverPid) continue;
      count = length;
      return header;
    }
  }

  std::unique_ptr<ByteQueue> events;
  std::unique_ptr<ByteQueue> requests;
  std::uint64_t readIndex;
  std::uint32_t serverPid;
  std::uint32_t pid = platform::currentProcessId();
};

// Joins the parts of broadcast frames and checks each whole frame against the one expected.
class FrameChecker {
 public:
  // True when `record` completed a frame.
  bool take(const Message& header, std::uint32_t count) {
    if (header.type != MessageType::Data) throw Failure("unexpected record type " + std::to_string(int(header.type)));
    const auto* data = viewRecord<DataMessage>(reinterpret_cast<const unsigned char*>(&header), count);
    if (data == nullptr) throw Failure("malformed Data record");
    if (data->ws_id == kEarlyWsId) throw Failure("received a record published before this client attached");
    if (data->ws_id != kBroadcastWsId) throw Failure("Data for websocket " + std::to_string(data->ws_id));
    joined_.append(reinterpret_cast<const char*>(tailOf(*data)), data->len);
    const std::string expected = frameData(frames_);
    if (joined_.size() + data->remaining != expected.size())
      throw Failure("remaining does not add up in frame " + std::to_string(frames_));
    if (data->remaining != 0) return false;
    if (joined_ != expected) throw Failure("frame " + std::to_string(frames_) + " differs");
    joined_.clear();
    ++frames_;
    return true;
  }
  std::uint32_t frames() const { return frames_; }

 private:
  std::string joined_;
  std::uint32_t frames_ = 0;
};

// Sends `sends` texts with at most `window` unanswered at a time, while receiving `rounds`
// rounds of frames and acknowledging each with a heartbeat.
std::string exchange(Link& link, std::uint32_t client, std::uint32_t sends, std::uint32_t rounds,
                     std::uint32_t perRound) {
  link.registerClient("client" + std::to_string(client));
  constexpr std::size_t kWindow = 8;
  std::deque<const Message*> unanswered;
  std::uint32_t sent = 0;
  FrameChecker frames;
  while (sent < sends || !unanswered.empty() || frames.frames() < rounds * perRound) {
    checkTime("the exchange to finish");
    while (!unanswered.empty() && unanswered.front()->loadStatus() != Message::Status::Pending) {
      if (unanswered.front()->loadStatus() != Message::Status::Succeeded) throw Failure("a Send was answered Failed");
      unanswered.pop_front();
    }
    if (sent < sends && unanswered.size() < kWindow) {
      const std::string text = sendText(client, sent);
      SendMessage* record = writeRecord<SendMessage>(*link.requests, link.pid, MessageType::Send, text,
                                                     [&](SendMessage& s) { s.ws_id = client; });
      if (record == nullptr) throw Failure("a Send did not fit");
      unanswered.push_back(&record->header);
      ++sent;
    }
    std::uint32_t count = 0;
    if (const Message* event = link.nextEvent(count)) {
      if (frames.take(*event, count) && frames.frames() % perRound == 0) {
        writeHeader(*link.requests, link.pid, MessageType::Heartbeat);
      }
    } else {
      std::this_thread::yield();
    }
  }
  return "ok frames=" + std::to_string(frames.frames()) + " sends=" + std::to_string(sent);
}

// Registers, then asks to open a websocket, which the proxy side refuses with a reason.
std::string registerAndOpen(Link& link) {
  link.registerClient("Kavory");
  OpenMessage* open = writeRecord<OpenMessage>(*link.requests, link.pid, MessageType::Open,
                                               [](OpenMessage& o) { copyText(o.url, "wss://stream.example/v2/iex"); });
  const Message::Status status = link.await(open->header, "the Open reply");
  return "ok server_pid=" + std::to_string(link.serverPid) + " open_status=" + std::to_string(int(status)) +
         " error_text=" + open->error_text;
}

std::string late(Link& link, std::uint32_t expected) {
  link.registerClient("late");
  FrameChecker frames;
  while (frames.frames() < expected) {
    checkTime("the frames after registering");
    std::uint32_t count = 0;
    if (const Message* event = link.nextEvent(count)) {
      frames.take(*event, count);
    } else {
      std::this_thread::yield();
    }
  }
  return "ok frames=" + std::to_string(frames.frames());
}

std::uint32_t number(const char* text) { return static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10)); }

std::string run(int argc, char** argv) {
  if (argc < 5) return "fail: usage";
  const std::string mode = argv[1];
  Link link(argv[2], argv[3], number(argv[4]));
  if (mode == "exchange" && argc == 9)
    return exchange(link, number(argv[5]), number(argv[6]), number(argv[7]), number(argv[8]));
  if (mode == "register" && argc == 5) return registerAndOpen(link);
  if (mode == "late" && argc == 6) return late(link, number(argv[5]));
  return "fail: usage";
}

}  // namespace

int main(int argc, char** argv) {
  std::string result;
  try {
    result = run(argc, argv);
  } catch (const std::exception& error) {
    result = std::string("fail: ") + error.what();
  }
  std::cout << result << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
  }
  return 0;
}
