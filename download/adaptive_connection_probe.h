// Decides, from the smoothed download rate, whether one connection more or one less would help.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

namespace dle {

class FileDownloadManager;

// The values index the five-entry tables in divergenceStep(), so their order has to match those
// tables.
enum ProbeState : int {
  kProbeDamp = 0,
  kProbeNop = 1,
  kProbeExcite = 2,
  kProbeProbeExcite = 3,
  kProbeProbeDamp = 4,
};

// Notification 11.
struct ProbeReport {
  uint64_t meanRate = 0;
  uint64_t referenceRate = 0;
  uint64_t variance = 0;
  std::string reportedState;
  std::string secondState;
  std::string thirdState;
  std::string divergenceText;
  uint32_t decided = 0;
};

const char* probeStateName(int state);

class AdaptiveConnectionProbe {
 public:
  // The probe's view of its download; the manager fills it, tests give their own.
  struct Source {
    // Has to be set, as does serializationBacklog: both are called unchecked, while an empty
    // report just turns reporting off.
    std::function<uint64_t()> bytesReceived;
    std::function<uint32_t()> serializationBacklog;
    std::function<time_t()> now = [] { return time(nullptr); };
    std::function<void(const ProbeReport&)> report;
  };

  explicit AdaptiveConnectionProbe(FileDownloadManager* manager);
  explicit AdaptiveConnectionProbe(Source source);
  ~AdaptiveConnectionProbe() = default;

  void takeSample();
  void reportProbeState();
  // Returns 0 for one connection fewer, 1 for no change and 2 for one more. decidedOut is false
  // when the rate was too uneven to judge.
  int decide(bool& decidedOut);
  // value becomes a table index, so it must be one of the ProbeState values.
  void setState(int value) { state = value; }

  int state = kProbeExcite;
  uint64_t rateSamples[8] = {};
  uint64_t meanSamples[8] = {};
  int ringIndex = 7;
  int sampleCount = 0;
  int reportedState = kProbeNop;
  int secondState = kProbeNop;
  int thirdState = kProbeNop;
  // 0 stands for no sample taken yet.
  time_t lastSampleTime = 0;
  std::string divergenceText;
  bool decided = false;
  uint64_t lastBytesReceived = 0;
  uint64_t rateSum = 0;
  uint64_t meanRate = 0;
  uint64_t meanSum = 0;
  uint64_t meanSquareSum = 0;
  uint64_t meanOfMeans = 0;
  uint64_t meanSquare = 0;
  uint64_t variance = 0;
  // meanRate at the last stable verdict; an unstable round leaves it alone.
  uint64_t referenceRate = 0;
  int stabilityCount = 0;
  // Starting from kProbeProbeExcite makes the first probe a damping one.
  int lastProbe = kProbeProbeExcite;
  FileDownloadManager* manager = nullptr;

 private:
  int divergenceStep();
  Source source;
};

}  // namespace dle
