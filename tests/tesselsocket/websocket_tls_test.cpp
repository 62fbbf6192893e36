/*
 * Runs the client against local TLS servers, with certificates that openssl makes before a suite
 * starts. The suite setup writes every certificate and the CA file into one temporary directory,
 * whose path the static helpers share. Each test starts a server with one of those certificates,
 * then either expects an echo through the client or expects the connection to end in an error.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "recording_callback.h"
#include "websocket_client.h"
#include "websocket_test_server.h"

namespace tessel::net {
namespace {

using testing_support::recording_callback;
using testing_support::server_options;
using testing_support::websocket_test_server;

// Self-signed certificates made for this run. The client's CA file (as "cert.pem" is for the
// proxy) holds "trusted" and "other-name", a certificate for another host; "untrusted" is
// unknown to the client.
class WebsocketTls : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp() writes the final name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/tesselsocket-tls-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    directory_ = pattern;
    // The CA file is joined last because it reads the files the earlier steps write. "untrusted"
    // carries the same names as "trusted", so its absence from the CA file is the only reason to
    // refuse it.
    ready_ = make_certificate("trusted", "DNS:localhost,IP:127.0.0.1") &&
             make_certificate("other-name", "DNS:other.example") &&
             make_certificate("untrusted", "DNS:localhost,IP:127.0.0.1") &&
             std::system(("cat " + cert("trusted") + " " + cert("other-name") + " > " + ca_file()).c_str()) == 0;
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    if (!directory_.empty()) std::filesystem::remove_all(directory_, ignored);
  }
  void SetUp() override { ASSERT_TRUE(ready_) << "openssl could not make the test certificates"; }

  static bool make_certificate(const std::string& name, const std::string& names) {
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -subj /CN=" +
        name + " -addext subjectAltName=" + names + " -keyout " + key(name) + " -out " + cert(name) +
        " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
  }
  static std::string ca_file() { return directory_ + "/cert.pem"; }
  static std::string cert(const std::string& name) { return directory_ + "/" + name + ".pem"; }
  static std::string key(const std::string& name) { return directory_ + "/" + name + ".key"; }
  static server_options tls_server(const std::string& name, int port = 0) {
    server_options options;
    options.port = port;
    options.cert_file = cert(name);
    options.key_file = key(name);
    return options;
  }

  // Connects on the shared service of the trusted CA file and expects an echo.
  static void expect_echo(const std::string& url) {
    // The ASSERT macros return from this helper alone, not from the test that called it, so a
    // second expect_echo() still runs after a first one has failed.
    recording_callback callback;
    websocket_client client(&callback, url, "", ca_file(), -1, true);
    EXPECT_TRUE(client.use_tls()) << url;
    ASSERT_TRUE(client.connect()) << client.error();
    ASSERT_TRUE(callback.wait_connected()) << url << ": " << callback.error_text();
    ASSERT_TRUE(client.send("secret", 6));
    ASSERT_TRUE(callback.wait_data(6));
    EXPECT_EQ(callback.data(), "secret");
  }

  static std::string directory_;
  static bool ready_;
};
std::string WebsocketTls::directory_;
bool WebsocketTls::ready_ = false;

TEST_F(WebsocketTls, WssOnAnotherPortIsEncryptedAndVerified) {
  websocket_test_server server(tls_server("trusted"));
  ASSERT_TRUE(server.running()) << server.error();
  expect_echo(server.url("wss", "/stream"));
}

TEST_F(WebsocketTls, Port443UsesTlsWhateverTheScheme) {
  websocket_test_server server(tls_server("trusted", 443));
  if (!server.running()) GTEST_SKIP() << "port 443 of 127.0.0.1 cannot be bound here: " << server.error();
  expect_echo("wss://127.0.0.1/stream");
  expect_echo("ws://127.0.0.1:443/stream");
}

// This is a suite of its own, so googletest runs the inherited SetUpTestSuite() again for it, with
// a new directory and new certificates.
class WebsocketTlsRefusal : public WebsocketTls, public testing::WithParamInterface<const char*> {};

// An unknown issuer, and a known certificate that names another host.
TEST_P(WebsocketTlsRefusal, ServerWhoseCertificateDoesNotVerifyIsRefused) {
  websocket_test_server server(tls_server(GetParam()));
  ASSERT_TRUE(server.running()) << server.error();
  recording_callback callback;
  websocket_client client(&callback, server.url("wss", "/"), "", ca_file(), -1, true);
  // connect() is expected to succeed even here: the refusal comes later, through the callback. The
  // exact event list also proves that "connected" was never reported.
  ASSERT_TRUE(client.connect());
  ASSERT_TRUE(callback.wait_disconnected());
  EXPECT_EQ(callback.events(), (std::vector<std::string>{"error", "disconnected"}));
  EXPECT_FALSE(callback.error_text().empty());
}

INSTANTIATE_TEST_SUITE_P(Certificates, WebsocketTlsRefusal, testing::Values("untrusted", "other-name"),
                         [](const auto& instance) {
                           // Test names may not contain a dash, so "other-name" cannot serve as
                           // one. Copying the parameter into a std::string makes the comparison
                           // below one of text and not of pointers.
                           std::string name = instance.param;
                           return name == "untrusted" ? std::string("UnknownIssuer") : std::string("OtherHost");
                         });

}  // namespace
}  // namespace tessel::net
