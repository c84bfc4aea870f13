// The adaptive connection probe over a scripted rate: its sampling and its state machine.
#include "download/adaptive_connection_probe.h"

#include <gtest/gtest.h>

namespace {

using dle::AdaptiveConnectionProbe;

struct Fake {
  uint64_t bytes = 0;
  time_t now = 1000;
  uint32_t backlog = 0;
  std::vector<dle::ProbeReport> reports;

  AdaptiveConnectionProbe::Source source() {
    AdaptiveConnectionProbe::Source s;
    s.bytesReceived = [this] { return bytes; };
    s.serializationBacklog = [this] { return backlog; };
    s.now = [this] { return now; };
    s.report = [this](const dle::ProbeReport& r) { reports.push_back(r); };
    return s;
  }
  // n samples one second apart at rate thousand bytes per second.
  void feed(AdaptiveConnectionProbe& p, uint64_t rate, int n) {
    for (int i = 0; i < n; ++i) {
      now += 1;
      bytes += rate * 1000;
      p.takeSample();
    }
  }
};

TEST(AdaptiveConnectionProbe, SamplesWithinOneSecondGiveZeroRates) {
  Fake f;
  AdaptiveConnectionProbe p(f.source());
  p.takeSample();  // the first sample only records its starting point
  EXPECT_EQ(0u, p.rateSamples[0]);
  f.now += 2;
  f.bytes += 4'000'000;
  p.takeSample();
  EXPECT_EQ(2000u, p.rateSamples[1]);
  f.bytes += 1'000'000;
  p.takeSample();  // same second
  EXPECT_EQ(0u, p.rateSamples[2]);
  EXPECT_EQ(3, p.sampleCount);
  EXPECT_EQ(2000u / 3, p.meanRate);
}

// Catches: transitions of the table taken from the wrong column or row.
TEST(AdaptiveConnectionProbe, WalksFromExciteThroughNopIntoProbes) {
  Fake f;
  AdaptiveConnectionProbe p(f.source());
  f.feed(p, 1000, 17);  // the ring is full of one rate: stable
  bool decided = false;
  EXPECT_EQ(2, p.decide(decided));  // first stable sample: positive divergence from 0
  EXPECT_TRUE(decided);
  EXPECT_EQ(dle::kProbeExcite, p.state);
  EXPECT_EQ("Positive Divergence", p.divergenceText);

  f.feed(p, 1000, 1);
  EXPECT_EQ(1, p.decide(decided));  // equal in EXCITE: settle in NOP
  EXPECT_EQ(dle::kProbeNop, p.state);
  EXPECT_EQ(1, p.decide(decided));  // first stable equal in NOP
  EXPECT_EQ(1, p.stabilityCount);
  EXPECT_EQ(0, p.decide(decided));  // the second starts a probe: damping first
  EXPECT_EQ(dle::kProbeProbeDamp, p.state);
  EXPECT_EQ(0, p.stabilityCount);

  // Back in NOP, the next probe excites.
  p.setState(dle::kProbeNop);
  EXPECT_EQ(1, p.decide(decided));
  EXPECT_EQ(2, p.decide(decided));
  EXPECT_EQ(dle::kProbeProbeExcite, p.state);

  // A rate that grows by less than 5 % takes the probe connection away again.
  f.feed(p, 1030, 16);
  EXPECT_EQ(0, p.decide(decided));
  EXPECT_EQ(dle::kProbeNop, p.state);
  EXPECT_EQ("Equal Divergence", p.divergenceText);
}

TEST(AdaptiveConnectionProbe, UnstableSamplesDecideNothing) {
  Fake f;
  AdaptiveConnectionProbe p(f.source());
  f.feed(p, 100, 4);
  f.feed(p, 5000, 2);
  bool decided = true;
  EXPECT_EQ(1, p.decide(decided));
  EXPECT_FALSE(decided);
  EXPECT_EQ(dle::kProbeExcite, p.state);
}

TEST(AdaptiveConnectionProbe, SerializerBacklogAlwaysDamps) {
  Fake f;
  AdaptiveConnectionProbe p(f.source());
  f.feed(p, 100, 4);
  f.feed(p, 5000, 2);  // unstable: would decide nothing
  f.backlog = 501;
  bool decided = false;
  EXPECT_EQ(0, p.decide(decided));
  EXPECT_TRUE(decided);
  EXPECT_EQ(dle::kProbeDamp, p.state);
  EXPECT_EQ(0, p.thirdState);
  f.backlog = 500;
  p.decide(decided);
  EXPECT_EQ(1, p.thirdState);
}

TEST(AdaptiveConnectionProbe, ReportCarriesStateNames) {
  Fake f;
  AdaptiveConnectionProbe p(f.source());
  f.feed(p, 1000, 17);
  bool decided = false;
  p.decide(decided);
  p.reportProbeState();
  ASSERT_EQ(1u, f.reports.size());
  EXPECT_EQ("EXCITE", f.reports[0].reportedState);
  EXPECT_EQ("NOP", f.reports[0].secondState);
  EXPECT_EQ("EXCITE", std::string(dle::probeStateName(2)));
  EXPECT_EQ("NOP", std::string(dle::probeStateName(9)));
  EXPECT_EQ(1u, f.reports[0].decided);
  EXPECT_EQ(1000u, f.reports[0].meanRate);
}

}  // namespace
