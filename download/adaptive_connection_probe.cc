/*
 * Samples a download's byte counter into a rate averaged over up to eight samples, and runs a
 * five-state machine on it that advises dropping a connection (0), holding (1) or adding one (2).
 * takeSample() has to run before decide(), which reads only the means and variance the last sample
 * left. A long write queue overrides the rate and forces a drop; otherwise divergenceStep()
 * compares the new mean with the one at its last stable verdict. reportProbeState() sends the
 * fields as they stand.
 */
#include "download/adaptive_connection_probe.h"

#include "download/engine_logger.h"
#include "download/file_download_manager.h"

namespace dle {

const char* probeStateName(int state) {
  switch (state) {
    case kProbeDamp: return "DAMP";
    case kProbeExcite: return "EXCITE";
    case kProbeProbeExcite: return "PROBE_EXCITE";
    case kProbeProbeDamp: return "PROBE_DAMP";
    default: return "NOP";
  }
}

AdaptiveConnectionProbe::AdaptiveConnectionProbe(FileDownloadManager* m) : manager(m) {
  source.bytesReceived = [m] { return m->getGlobalData().bytesReceived.load(); };
  source.serializationBacklog = [m] { return m->getGlobalData().jobCount(kSerializationQueue); };
  source.report = [m](const ProbeReport& r) {
    m->getGlobalData().notifyIntercepts(DLE_NOTIFY_RATE_PROBE, &r, static_cast<int>(sizeof r));
  };
}

AdaptiveConnectionProbe::AdaptiveConnectionProbe(Source s) : source(std::move(s)) {}

void AdaptiveConnectionProbe::takeSample() {
  // ringIndex starts at 7, so the first sample lands in slot 0. Unused slots are 0, which lets the
  // sums below subtract the old slot even before the ring is full.
  ringIndex = (ringIndex + 1) % 8;
  if (sampleCount < 8) ++sampleCount;
  const uint64_t n = static_cast<uint64_t>(sampleCount);
  const time_t now = source.now();
  const uint64_t total = source.bytesReceived();
  uint64_t rate = 0;
  // The first sample only sets the baseline and counts as rate 0. A sample within the same second
  // leaves the baseline alone, so its bytes go into the next one and nothing is divided by 0.
  if (lastSampleTime == 0) {
    lastSampleTime = now;
    lastBytesReceived = total;
  } else if (now != lastSampleTime) {
    const uint64_t seconds = static_cast<uint64_t>(now - lastSampleTime);
    // Thousands of bytes per second: 5,000,000 bytes over 2 s give 2500.
    rate = (total - lastBytesReceived) / seconds / 1000;
    lastSampleTime = now;
    lastBytesReceived = total;
  }
  rateSum = rateSum - rateSamples[ringIndex] + rate;
  rateSamples[ringIndex] = rate;
  meanRate = rateSum / n;

  const uint64_t old = meanSamples[ringIndex];
  meanSum = meanSum - old + meanRate;
  meanSquareSum = meanSquareSum - old * old + meanRate * meanRate;
  meanSamples[ringIndex] = meanRate;
  meanOfMeans = meanSum / n;
  meanSquare = meanSquareSum / n;
  // Cannot wrap below 0, since the mean is rounded down before squaring: means 10 and 13 give 269
  // / 2 = 134 less 11 * 11 = 121, so 13.
  variance = meanSquare - meanOfMeans * meanOfMeans;
}

void AdaptiveConnectionProbe::reportProbeState() {
  if (!source.report) return;
  ProbeReport r;
  r.meanRate = meanRate;
  r.referenceRate = referenceRate;
  r.variance = variance;
  r.reportedState = probeStateName(reportedState);
  r.secondState = probeStateName(secondState);
  r.thirdState = probeStateName(thirdState);
  r.divergenceText = divergenceText;
  r.decided = decided ? 1 : 0;
  source.report(r);
}

int AdaptiveConnectionProbe::decide(bool& decidedOut) {
  decided = false;
  secondState = kProbeNop;
  if (source.serializationBacklog() >= 501) {
    thirdState = 0;
    state = kProbeDamp;
    decided = true;
    decidedOut = true;
    return 0;
  }
  thirdState = 1;
  const int result = divergenceStep();
  decidedOut = decided;
  return decided ? result : 1;
}

int AdaptiveConnectionProbe::divergenceStep() {
  const uint64_t t = static_cast<uint64_t>(static_cast<double>(meanOfMeans) * 0.1);
  // Stable means a standard deviation within a tenth of the mean: at a mean of 1000 the variance
  // may reach 100 * 100 = 10000.
  const bool stable = variance <= t * t;
  decided = stable;
  if (!stable) return 1;
  const bool probing = state == kProbeProbeExcite || state == kProbeProbeDamp;
  const uint64_t margin =
      static_cast<uint64_t>(static_cast<double>(referenceRate) * (probing ? 0.05 : 0.1));
  int result = 1;
  if (meanRate > referenceRate + margin) {
    stabilityCount = 0;
    divergenceText = "Positive Divergence";
    // Indexed by the old state. A rise repeats the move that brought it: the two damping states go
    // on damping, the others add a connection.
    static const int kNext[] = {kProbeDamp, kProbeExcite, kProbeExcite, kProbeExcite, kProbeDamp};
    static const int kResult[] = {0, 2, 2, 2, 0};
    result = kResult[state];
    state = kNext[state];
  } else if (meanRate + margin < referenceRate) {
    stabilityCount = 0;
    divergenceText = "negative Divergence";
    // A fall reverses the move: kProbeProbeExcite gives its extra connection back (0),
    // kProbeProbeDamp regains the one it dropped (2), and both return to rest.
    static const int kNext[] = {kProbeExcite, kProbeDamp, kProbeDamp, kProbeNop, kProbeNop};
    static const int kResult[] = {2, 0, 0, 0, 2};
    result = kResult[state];
    state = kNext[state];
  } else {
    divergenceText = "Equal Divergence";
    if (state == kProbeNop) {
      ++stabilityCount;
      getEngineLogger()->trace("the stability count is %d", stabilityCount);
      // A probe needs two equal verdicts in a row at rest; lastProbe makes the probes alternate
      // between one connection fewer and one more.
      if (stabilityCount < 2) {
        result = 1;
      } else if (lastProbe == kProbeProbeExcite) {
        getEngineLogger()->trace("probe damping the system - %d", stabilityCount);
        state = kProbeProbeDamp;
        lastProbe = kProbeProbeDamp;
        stabilityCount = 0;
        result = 0;
      } else {
        getEngineLogger()->trace("probe exciting the system - %d", stabilityCount);
        state = kProbeProbeExcite;
        lastProbe = kProbeProbeExcite;
        stabilityCount = 0;
        result = 2;
      }
    } else {
      stabilityCount = 0;
      // An extra connection that gained nothing is taken back, and a drop that cost nothing leads
      // to more damping. The kProbeNop entry is not reached, as the branch above handles that
      // state.
      static const int kNext[] = {kProbeDamp, kProbeNop, kProbeNop, kProbeNop, kProbeDamp};
      static const int kResult[] = {0, 1, 1, 0, 0};
      result = kResult[state];
      state = kNext[state];
    }
  }
  referenceRate = meanRate;
  reportedState = state;
  return result;
}

}  // namespace dle
