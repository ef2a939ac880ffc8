// CarrowResultText: every result code of carrow.h has words of its own;
// any other value is the instrument's.
#include <carrow.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// The shared fallback text: the first test requires that no listed code gets it, the second that
// unlisted values do.
constexpr const char* kInstrumentCode = "an error code of the instrument";

TEST(ResultText, EveryCodeHasItsOwnWords) {
  // This list is kept by hand: a code added to carrow.h is not covered until it is added here too.
  const int codes[] = {CARROW_RESULT_SUCCESS,          CARROW_RESULT_CHECKSUM_ERROR,
                       CARROW_RESULT_CANCELLED_BY_SENDER, CARROW_RESULT_CANCELLED_BY_RECEIVER,
                       CARROW_RESULT_TIMEOUT,          CARROW_RESULT_EMPTY_PATH,
                       CARROW_RESULT_NOT_SENT,         CARROW_RESULT_ALREADY_RUNNING,
                       CARROW_RESULT_DIRECTORY_MISSING, CARROW_RESULT_INVALID_CONTENT,
                       CARROW_RESULT_OUT_OF_RANGE,     CARROW_RESULT_INVALID_PROJECT_UUID,
                       CARROW_RESULT_SAMPLE_SEQUENCE_ERROR, CARROW_RESULT_PROTOCOL_ERROR,
                       CARROW_RESULT_WRITE_FAILED,     CARROW_RESULT_MOVE_FAILED,
                       CARROW_RESULT_NOTHING_TO_SEND};
  std::set<std::string> texts;
  for (int code : codes) {
    const std::string text = CarrowResultText(code);
    EXPECT_NE(text, kInstrumentCode) << "code " << code;
    EXPECT_FALSE(text.empty()) << "code " << code;
    texts.insert(text);
  }
  // A set keeps one copy of equal texts, so 17 codes must give 17 entries; two codes sharing their
  // words would leave 16.
  EXPECT_EQ(texts.size(), std::size(codes));
  EXPECT_STREQ(CarrowResultText(CARROW_RESULT_SUCCESS), "success");
}

TEST(ResultText, OtherValuesAreTheInstruments) {
  // EXPECT_STREQ compares characters, so the returned pointer need not be kInstrumentCode itself.
  for (int code : {-1, 0x01, 0x7F, 0x1000}) EXPECT_STREQ(CarrowResultText(code), kInstrumentCode) << code;
}

}  // namespace
