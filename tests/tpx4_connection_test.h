// Test fixture: a Tpx4Connection to chip 0 of a simulated one-chip board on
// 127.0.0.1, connected, with the calls of its connection already cleared.
#ifndef ORVAN4_TESTS_TPX4_CONNECTION_TEST_H
#define ORVAN4_TESTS_TPX4_CONNECTION_TEST_H

#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "SimBoard.h"
#include "Tpx4Connection.h"

namespace orvan4test {

class Tpx4ConnectionTest : public testing::Test {
 protected:
  void SetUp() override {
    board_.start();
    connection_ = std::make_unique<orvan4::Tpx4Connection>(board_.address(), 0, log_);
    ASSERT_TRUE(connection_->isConnected());
    board_.calls().clearCalls();
  }

  orvan4sim::SimBoard board_{1};
  std::ostringstream log_;
  std::unique_ptr<orvan4::Tpx4Connection> connection_;
};

}  // namespace orvan4test

#endif  // ORVAN4_TESTS_TPX4_CONNECTION_TEST_H
