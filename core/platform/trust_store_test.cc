/*
 * Checks that the HTTP agent and the WebSocket client trust exactly the same certificates, using
 * one TLS test server whose certificate is its own for both clients. Without extra trust both must
 * reject that server; with the certificate installed through TrustedCertificate, first as a file
 * and then as a folder, both must read "secure". A second test checks that an HTTPS redirect to a
 * plain HTTP origin is refused before any request reaches that origin.
 */
#include "core/platform/trust_store.h"

#include <string>

#include <gtest/gtest.h>

#include "core/platform/http_client.h"
#include "core/platform/websocket.h"
#include "testing/fake_dxtrade_server.h"
#include "testing/testing_support.h"
#include "testing/ws_test_server.h"

namespace tidedesk::platform {
namespace {

using std::chrono::milliseconds;
using testing::WsHandshakeRecord;
using testing::WsRefusal;

// Only the two spellings "Upgrade" and "upgrade" of the header name count as an upgrade request.
bool IsUpgrade(const WsHandshakeRecord& r) {
  for (const auto& [name, value] : r.headers) {
    if (name == "Upgrade" || name == "upgrade")
      return true;
  }
  return false;
}

// One TLS server for both clients: upgrade requests become a stream that says "secure", plain
// requests get a 200 answer "secure", and "/down" redirects to `down_to`.
testing::WsTestServerOptions SecureServer(std::string down_to = {}) {
  testing::WsTestServerOptions options;
  options.tls = true;
  options.tls_names = {"IP:127.0.0.1"};
  // Returning nullopt lets the WebSocket upgrade go ahead; any other value answers the request
  // with that HTTP response instead.
  options.refuse = [down_to](const WsHandshakeRecord& r, int) -> std::optional<WsRefusal> {
    if (IsUpgrade(r))
      return std::nullopt;
    if (r.target == "/down")
      return WsRefusal{302, {{"Location", down_to}}, ""};
    return WsRefusal{200, {}, "secure"};
  };
  options.script = [](testing::WsPeer& peer) {
    peer.send_text("secure");
    peer.pause(milliseconds(200));
  };
  return options;
}

std::string HttpsGet(const std::string& url) {
  auto reply = make_http_agent(HttpAgentSettings{})
                   ->send(HttpRequest{HttpMethod::Get, url, {}, std::nullopt});
  return reply.ok() ? reply.response->body : reply.failure_description();
}

std::string WssRead(const std::string& url) {
  auto conn = WebSocketConnection::connect({url, {}});
  if (!conn.ok())
    return conn.error().message();
  // A bounded read keeps a server that never sends from hanging the test.
  conn.value()->set_read_timeout(milliseconds(5000));
  auto frame = conn.value()->read();
  return frame.ok() ? frame->payload : frame.error().message();
}

TEST(TrustStoreTest, HttpAndWebSocketTrustTheSameCertificates) {
  testing::WsTestServer server(SecureServer());
  const std::string https = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
  const std::string wss = server.url("/");

  // The system store does not know the server's own certificate.
  EXPECT_NE(HttpsGet(https).find("SSL certificate problem"), std::string::npos) << HttpsGet(https);
  EXPECT_NE(WssRead(wss).find("certificate verify failed"), std::string::npos) << WssRead(wss);

  // Each pass installs the certificate one way, and the trust object's scope ends with the pass,
  // so the next pass starts without it.
  for (bool as_folder : {false, true}) {
    SCOPED_TRACE(as_folder ? "SSL_CERT_DIR" : "SSL_CERT_FILE");
    testing::TrustedCertificate trust(server.certificate_pem(), as_folder);
    EXPECT_EQ(HttpsGet(https), "secure");
    EXPECT_EQ(WssRead(wss), "secure");
  }
}

TEST(TrustStoreTest, NoRedirectGoesFromHttpsDownToHttp) {
  testing::FakeDxTradeServer plain;
  plain.answer("/x", testing::FakeAnswer::text(200, "clear text"));
  testing::WsTestServer server(SecureServer(plain.base_url() + "/x"));
  testing::TrustedCertificate trust(server.certificate_pem());
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/down";
  EXPECT_EQ(HttpsGet(url),
            url + ": redirect to another origin refused: " + plain.base_url() + "/x");
  // The refusal comes from checking the Location header, so the plain server is never contacted.
  EXPECT_TRUE(plain.requests().empty());
}

}  // namespace
}  // namespace tidedesk::platform
