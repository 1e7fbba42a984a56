#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "browser/protocol/devtools_connection.hpp"
#include "fake_devtools_peer.hpp"
#include "base/logger.hpp"

namespace pantograph {

// A connection to a fake browser on loopback, for the steps that drive a tab.
class PeerSession : public ::testing::Test {
 protected:
  void SetUp() override {
    log.configure(true);
    ConnectionSettings settings;
    settings.port = peer.port();
    auto connected = PortConnection::open(settings, ctx);
    ASSERT_TRUE(connected.has_value()) << connected.error().text();
    connection = std::move(*connected);
    session = connection->page();
  }
  void TearDown() override {
    if (connection) (void)connection->close(ctx);
  }

  // Answers `method` with the same reply every time.
  void answer(const std::string& method, testing::PeerReply reply) {
    peer.onMethod(method, [reply](const nlohmann::json&) { return reply; });
  }

  // The requests of the page socket so far, as received.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    for (const auto& request : peer.requests()) out.push_back(request.message);
    return out;
  }
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& request : requests()) out.push_back(request.value("method", ""));
    return out;
  }

  testing::FakeDevToolsPeer peer;
  std::unique_ptr<PortConnection> connection;
  std::shared_ptr<PageSession> session;
  const WaitContext ctx;
};

}  // namespace pantograph
