// DataInspector reads run files chunk by chunk and delivers, decodes, checks
// and counts the 64-bit Timepix4 words of their data chunks, or of memory
// blocks handed to it.
//
// Failures never throw: each is one line beginning with "### " on the log
// stream given at construction and a sticky error flag. An inspector is used
// by one thread at a time.
#ifndef ORVAN4_DATAINSPECTOR_H
#define ORVAN4_DATAINSPECTOR_H

#include <endian.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "RunFileFormat.h"

namespace orvan4 {

// Timepix4 word layout: bits 62..46 hold the pixel number (EoC * 512 +
// super-pixel * 8 + pixel); an EoC above TPX4_EOC_MAX_COLNR is a control code.
constexpr uint64_t TPX4_PIXELNR_MASK = 0x7fffc00000000000ULL;
constexpr uint64_t TPX4_PIXELNR_SHIFT = 46;
constexpr uint64_t TPX4_EOC_MAX_COLNR = 223;
constexpr uint64_t TPX4_EOC_MAX_COLS = 224;
constexpr uint64_t TPX4_EOC_HEARTBEAT = 0xe0;
constexpr uint64_t TPX4_EOC_SHUTTER_RISE = 0xe1;
constexpr uint64_t TPX4_EOC_SHUTTER_FALL = 0xe2;
constexpr uint64_t TPX4_EOC_T0_SYNC = 0xe3;
constexpr uint64_t TPX4_EOC_SIGNAL_RISE = 0xe4;
constexpr uint64_t TPX4_EOC_SIGNAL_FALL = 0xe5;
constexpr uint64_t TPX4_EOC_CTRL_DATA_TEST = 0xea;
constexpr uint64_t TPX4_EOC_FRAME_START = 0xf0;
constexpr uint64_t TPX4_EOC_FRAME_END = 0xf1;
constexpr uint64_t TPX4_EOC_SEGMENT_START = 0xf2;
constexpr uint64_t TPX4_EOC_SEGMENT_END = 0xf3;
constexpr uint64_t ORVAN4_EMPTY_PACKET = 0xff;
constexpr uint64_t TESTGEN_HEARTBEAT = 0xff;

class DataInspector {
 public:
  // Size of the pieces data chunks are read in: small enough to stay in the
  // processor's cache, beside the hit counts, between the copy from the file
  // and the scan.
  static constexpr uint64_t SUBCHUNKSIZE = 0x40000;
  // Pixels of one chip half: 224 double columns of 512 pixels.
  static constexpr uint64_t N_PIXELS = 0x1c000;

  // Without a read buffer only memory blocks (setDataChunk) can be read.
  DataInspector(std::ostream& log, bool withReadBuffer);
  DataInspector(const std::string& fileName, std::ostream& log);
  ~DataInspector();
  DataInspector(const DataInspector&) = delete;
  DataInspector& operator=(const DataInspector&) = delete;

  // Opens and checks a run file; true when it is ready to be walked.
  bool setFile(const std::string& fileName);
  // Closes the file and resets position, totals, decoder state and counters.
  void init();

  // --- chunk walk ---
  // Moves to the next chunk header; true when one was read and accepted.
  bool nextChunk();
  bool chunkIsData() const;
  bool chunkIsJson() const;
  bool chunkIsTpx4Config() const;
  bool chunkIsTpx4PixConfig() const;
  std::string chunkTypeString() const;
  static std::string chunkTypeString(uint64_t type);
  std::string fileHeaderString();
  std::string jsonString() const { return jsonText_; }
  // Shows the register contents of the last register-contents chunk.
  void displayTpx4Config(std::ostream& os) const;

  // --- word source ---
  // Delivers the next word (copied to *word when given); false at the end.
  bool nextPixel(uint64_t* word = nullptr);
  // Makes the bytes / 8 words at data the source, read in place: data must
  // stay unchanged until nextPixel has returned false for it.
  void setDataChunk(const void* data, uint64_t bytes);
  void setReverseBytes(bool reverse) { reverseBytes_ = reverse; }

  // The size taken at open, where the walk ends: a file still being written
  // is reported as it was then. Smaller when the file shrank under the walk.
  uint64_t fileSize() const { return fileSize_; }
  uint64_t fileIndex() const { return filePosition_; }
  uint64_t headerTotal() const { return headerCount_; }
  uint64_t chunkBytes() const { return chunkBytes_; }
  // Bytes of the accepted data chunks as the file holds them: a chunk cut
  // short by the end of the file counts with what is there.
  uint64_t chunkBytesTotal() const { return dataBytesTotal_; }
  uint64_t pixelCounterTotal() const { return wordCount_; }
  bool hasError() const { return error_; }
  int errNo() const { return errNo_; }
  bool ferror() const;
  // The walk came to the end of the file as sized, or read past its end.
  bool feof() const;

  // --- word decoding and checks ---
  // One line about the current word on standard output. Like the checks'
  // lines, it is not flushed: a scan writes one per word.
  void displayPixel(uint64_t index, bool counter, bool raw, bool info);
  std::string pixelTypeString() const;
  static std::string pixelTypeString(uint64_t code);
  // Both answer false before any word was delivered.
  bool pixelIsData() const;
  bool pixelIsFromTop() const;
  // Check the rest of the word stream; return the number of words examined.
  uint64_t checkAsTestGenPixels(std::ostream& os, int links);
  uint64_t checkAsCounters(std::ostream& os, int links);

  // --- counters, histograms, image ---
  // Reads the next word and counts it; false when no word is left.
  bool processNextPixel();
  // Counts every word left, as processNextPixel until false does, with the
  // source's state kept in registers. A scan whose ToA histogram nobody
  // shows may leave the ToA values uncounted, which saves a cache miss a word.
  void processAllPixels(bool countToaValues = true);
  uint64_t heartbeatCounter() const { return eocCounters_[TPX4_EOC_HEARTBEAT]; }
  void logEocCounters();
  void logChunkCounters();
  void chunkSizesHistogram(std::ostream& os, int bins);
  void toaHistogram(std::ostream& os, int bins);
  // Writes the pixel counts as a 16-bit greyscale image to name + ".png".
  void savePixelCounterImage(const std::string& name, bool mirror);

 private:
  // Two whole words with a meaning of their own.
  static constexpr uint64_t kIdleWord = 0x000000000000001EULL;
  static constexpr uint64_t kEmptyPacketWord = 0xFFFFFFFF00000000ULL;

  bool refillBlock();
  // Hit counts by pixel number or by ToA value. A scan increments 16-bit
  // cells, which with the read buffer fit in the second-level cache where
  // 64-bit counts do not; a cell that wraps carries 65536 into a 64-bit
  // count beside it, so carry plus cell is the exact count.
  class HitCounts {
   public:
    explicit HitCounts(uint64_t size)
        : size_(size),
          cells_(new uint16_t[size]()),
          carries_(new uint64_t[size]()) {}
    // Zeroes the counts of the indexes [first, first + count).
    void clear(uint64_t first, uint64_t count);
    void clear() { clear(0, size_); }
    void count(uint64_t index) {
      if (++cells_[index] == 0) carries_[index] += 0x10000;
    }
    uint64_t operator[](uint64_t index) const {
      return carries_[index] + cells_[index];
    }

   private:
    const uint64_t size_;
    const std::unique_ptr<uint16_t[]> cells_;
    const std::unique_ptr<uint64_t[]> carries_;
  };

  // Counts one word; ToA values only in ToA/ToT data.
  static void countWord(uint64_t word, bool countToa, uint64_t* eocCounters,
                        HitCounts& pixelCounters, HitCounts& toaCounters);
  void readJsonBody();
  void readConfigBody();
  void clearCounters();
  void clipChunk(uint64_t present);
  // The open file's size into *size; 0, or the errno of the failure.
  int readSize(uint64_t* size) const;
  uint64_t bytesLeftInFile() const;
  // The file's size now, which may differ from fileSize_ while it is being
  // written; fileSize_ when it cannot be taken.
  uint64_t sizeNow() const;
  // What a chunk cut short at fileSize_ adds to its "###" line.
  std::string whyCut() const;
  void fail(const std::string& message);
  void displayControlWord(std::ostream& out, uint64_t eoc);
  void displayFrameFields(std::ostream& out) const;

  FILE* file_ = nullptr;
  std::string fileName_;
  bool error_ = false;
  int errNo_ = 0;
  std::ostream& log_;
  uint64_t fileSize_ = 0;
  uint64_t filePosition_ = 0;
  unsigned char fileHeader_[8] = {};
  uint64_t headerCount_ = 0;
  uint64_t chunkType_ = 0;
  uint64_t chunkBytes_ = 0;
  // Bytes of the current chunk's body not yet read; skipped (by seeking)
  // before the next header.
  uint64_t bodyToSkip_ = 0;
  // What the current chunk added to the data total; 0 for any other chunk.
  uint64_t countedDataBytes_ = 0;
  uint64_t dataBytesTotal_ = 0;
  std::string jsonText_;

  // The word source: a block of words in the read buffer or in the caller's
  // memory, and the current word as a value.
  uint64_t wordsInBlock_ = 0;
  const unsigned char* nextWord_ = nullptr;
  uint64_t wordsLeftInChunk_ = 0;
  // The file's words have ended (end of file, a rejected header, a read
  // error): later calls deliver nothing instead of walking on past them.
  bool fileWordsEnded_ = false;
  // The walk has come to fileSize_, where it ends.
  bool sizedEndReached_ = false;
  uint64_t wordCount_ = 0;
  uint64_t currentWord_ = 0;
  bool haveWord_ = false;
  std::unique_ptr<unsigned char[]> readBuffer_;
  bool blockMode_ = false;
  bool reverseBytes_ = false;

  // Word decoder state.
  bool frame8Started_ = false;
  bool frame16Started_ = false;
  uint64_t segmentAddress_ = 999;
  uint64_t framePixelIndex_ = 0;
  bool segmentActive_ = false;
  uint64_t lastTestGenHeartbeat_ = 0;
  uint64_t lastHeartbeat_[2] = {};  // [0] bottom half, [1] top half
  uint64_t lastCtrlData_[2] = {};
  uint64_t lastShutterRise_[2] = {};

  std::vector<unsigned char> configBytes_;
  std::map<uint64_t, uint64_t> chunkSizes_;     // data chunk bytes -> chunks
  std::map<uint64_t, uint64_t> chunkCounters_;  // counted type -> chunks
  uint64_t eocCounters_[256] = {};
  HitCounts pixelCounters_{N_PIXELS};
  HitCounts toaCounters_{65536};
};

// The per-word paths are inline: a statistics scan runs them once per word.
inline bool DataInspector::nextPixel(uint64_t* word) {
  if (wordsInBlock_ == 0 && !refillBlock()) return false;
  uint64_t value;
  std::memcpy(&value, nextWord_, sizeof value);  // blocks need no alignment
  value = le64toh(value);
  if (reverseBytes_) value = __builtin_bswap64(value);
  nextWord_ += sizeof value;
  --wordsInBlock_;
  currentWord_ = value;
  haveWord_ = true;
  ++wordCount_;
  if (word != nullptr) *word = value;
  return true;
}

inline void DataInspector::countWord(uint64_t word, bool countToa,
                                     uint64_t* eocCounters,
                                     HitCounts& pixelCounters,
                                     HitCounts& toaCounters) {
  const uint64_t eoc = (word >> 55) & 0xff;
  ++eocCounters[eoc];
  // The idle word has EoC 0 but is no hit on pixel 0.
  if (eoc <= TPX4_EOC_MAX_COLNR && word != kIdleWord) {
    pixelCounters.count((word & TPX4_PIXELNR_MASK) >> TPX4_PIXELNR_SHIFT);
    if (countToa) toaCounters.count((word >> 30) & 0xffff);
  }
}

inline bool DataInspector::processNextPixel() {
  uint64_t word;
  if (!nextPixel(&word)) return false;
  countWord(word, chunkType_ == O4HDR_TPX4TOATOT, eocCounters_, pixelCounters_,
            toaCounters_);
  return true;
}

}  // namespace orvan4

#endif  // ORVAN4_DATAINSPECTOR_H
