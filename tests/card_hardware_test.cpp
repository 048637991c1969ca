// Checks that need a real Velnor card and its driver: registered only when
// the build is configured with -DO4_HARDWARE_TESTS=ON (ctest label
// "hardware"), skipped when the machine has no card.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "OrvanDmaReceiver.h"
#include "Velnor.h"

namespace {

TEST(CardHardwareTest, OpensCardZeroAndReadsItsModel) {
  if (VelnorCard::number_of_cards() == 0) GTEST_SKIP() << "no Velnor card on this machine";
  VelnorCard card;
  card.card_open(0);
  const uint64_t model = card.card_model();
  EXPECT_TRUE(model == 709 || model == 710 || model == 711) << model;
  EXPECT_NE(card.cfg_get_option("REG_MAP_VERSION"), 0u);
  const int tlp = card.dma_max_tlp_bytes();
  EXPECT_TRUE(tlp >= 128 && tlp <= 4096) << tlp;
  card.card_close();
  EXPECT_EQ(VelnorCard::m_cards_open.load(), 0);
}

TEST(CardHardwareTest, DmaReceiverProgramsAndStopsTheTransfer) {
  if (VelnorCard::number_of_cards() == 0) GTEST_SKIP() << "no Velnor card on this machine";
  std::ostringstream log;
  orvan4::OrvanDmaReceiver receiver(0, 16 << 20, log, 0, true);
  ASSERT_FALSE(receiver.hasError()) << receiver.errorString();
  receiver.start();
  receiver.setUseInterrupt(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  receiver.stop();  // returns also when no data came: the wait is cancelled
  EXPECT_FALSE(receiver.hasError()) << receiver.errorString();
}

}  // namespace
