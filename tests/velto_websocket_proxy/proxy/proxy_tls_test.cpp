// Secure websockets: TLS for "wss" URLs whatever their port, with the server's certificate
// verified against the cert.pem beside the program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "proxy_fixture.h"

namespace velto::websocket::testing {
namespace {

class ProxyTlsTest : public ProxyTest {
 protected:
  void SetUp() override {
    ProxyTest::SetUp();
    ASSERT_TRUE(makeCertificate("server") && makeCertificate("stranger")) << "openssl could not make certificates";
    // A folder named beyond ASCII, as a user's often is: the proxy finds cert.pem beside it.
    programDir = dir.make("program-J\u00fcrgen-\u0418\u0432\u0430\u043d");
    program = programDir + "/" + std::filesystem::path(proxyProgram()).filename().string();
    std::filesystem::copy_file(proxyProgram(), program);
    sim = std::make_unique<Simulator>(pem("server"), key("server"));
    ASSERT_TRUE(sim->ready());
  }

  bool makeCertificate(const std::string& name) const {
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1"
        " -addext subjectAltName=IP:127.0.0.1 -keyout " +
        key(name) + " -out " + pem(name) + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
  }
  std::string pem(const std::string& name) const { return dir.path() + "/" + name + ".pem"; }
  std::string key(const std::string& name) const { return dir.path() + "/" + name + ".key"; }

  // Runs the copied program with `authority` as its cert.pem (none for ""); the reply to an
  // open of the simulator's wss URL, and the first frame when the open succeeded.
  std::pair<std::string, std::string> openWith(const std::string& authority) {
    if (authority.empty())
      std::filesystem::remove(programDir + "/cert.pem");
    else
      std::filesystem::copy_file(authority, programDir + "/cert.pem",
                                 std::filesystem::copy_options::overwrite_existing);
    ProxyProcess::Options options = proxyOptions(dir.path());
    options.program = program;
    ProxyProcess proxy(options);
    Client client;
    EXPECT_NE(client.registerWithProxy(), 0u);
    const std::string reply = client.ask("open " + sim->streamUrl());
    const auto opened = words(reply);
    std::string frame;
    if (opened.size() == 4 && opened[0] == "ok") frame = client.ask("frame " + opened[1] + " connected 10000");
    return {reply, frame};
  }

  std::string programDir;
  std::string program;
};

TEST_F(ProxyTlsTest, AWssUrlIsServedOverVerifiedTlsOnAnyPort) {
  ASSERT_EQ(sim->streamUrl().rfind("wss://127.0.0.1:", 0), 0u);
  const auto [reply, frame] = openWith(pem("server"));
  EXPECT_EQ(firstWord(reply), "ok") << reply;
  EXPECT_EQ(firstWord(frame), "ok") << "the server's greeting came through";
}

TEST_F(ProxyTlsTest, AServerTheCertificateFileDoesNotVouchForIsRefused) {
  const std::string reply = openWith(pem("stranger")).first;
  EXPECT_EQ(reply.rfind("fail Failed to open websocket " + sim->streamUrl(), 0), 0u) << reply << "\nthe proxy's log:\n"
                                                                                     << log();
  EXPECT_EQ(reply.find("cannot read"), std::string::npos) << reply;
}

TEST_F(ProxyTlsTest, WithoutTheCertificateFileTheRefusalSaysSo) {
  const std::string reply = openWith("").first;
  EXPECT_EQ(reply.rfind("fail Failed to open websocket " + sim->streamUrl(), 0), 0u) << reply << "\nthe proxy's log:\n"
                                                                                     << log();
  EXPECT_NE(reply.find("(cannot read "), std::string::npos) << reply;
  EXPECT_NE(reply.find("cert.pem)"), std::string::npos) << reply;
}

}  // namespace
}  // namespace velto::websocket::testing
