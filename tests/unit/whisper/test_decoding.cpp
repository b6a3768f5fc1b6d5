// Decoding rules on scripted logits: filters, timestamp pairing, segments, fallback, no-speech,
// short inputs and the sliding window.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <random>

#include "whisper/decoding.hpp"

namespace whisper {
namespace {

constexpr int kVocab = 51865;  // multilingual layout
constexpr int kText = 100;     // an ordinary text token
constexpr int kText2 = 101;
constexpr int kText3 = 102;
constexpr int kQuote = 1;        // "\""
constexpr int kSpaceParen = 2;   // " ("
constexpr int kNote = 3;         // "♪"
constexpr int kNul = 188;        // the byte 0

Vocab make_vocab() {
  Vocab v;
  v.n_vocab = kVocab;
  v.token_eot = 50257;
  v.token_sot = 50258;
  v.token_translate = 50358;
  v.token_transcribe = 50359;
  v.token_solm = 50360;
  v.token_prev = 50361;
  v.token_nosp = 50362;
  v.token_not = 50363;
  v.token_beg = 50364;
  const std::map<int, std::string> special = {
      {kQuote, "\""}, {kSpaceParen, " ("}, {kNote, "♪"}, {220, " "}, {kNul, std::string(1, '\0')}};
  for (int i = 0; i < kVocab; ++i) {
    auto it = special.find(i);
    v.id_to_token.push_back(it != special.end() ? it->second : "w" + std::to_string(i));
  }
  return v;
}

const Vocab& vocab() {
  static const Vocab v = make_vocab();
  return v;
}
int ts(int index) { return vocab().token_beg + index; }  // timestamp index × 20 ms

struct Fixture {
  TokenTables tables = TokenTables::build(vocab());
  DecodeSetup setup() const { return DecodeSetup{vocab(), tables, ModelShape{1500, 448, 4, kVocab}}; }
};

// Logits where the script's token stands out; everything else is flat.
class ScriptedSource : public LogitsSource {
 public:
  // Returns the token to favour, given the attempt number and the tokens sampled so far in it.
  std::function<int(int attempt, const std::vector<int32_t>& sampled)> next;
  float peak = 40.0f;
  float ts_logit = -20.0f;  // timestamps unlikely unless chosen
  float nosp_logit = 0.0f;      // no-speech logit of every row ...
  float sot_nosp_logit = 0.0f;  // ... but the one after sot
  int detected_language = 0;

  std::vector<int> encodes;
  std::vector<std::vector<int32_t>> prompts;
  int decodes_after_prompt = 0;

  std::expected<void, std::string> encode(int seek) override {
    encodes.push_back(seek);
    return {};
  }
  std::expected<std::span<const float>, std::string> decode_rows(std::span<const int32_t> tokens, int n_past,
                                                                std::span<const int> rows) override {
    const Vocab& v = vocab();
    logits_.assign(rows.size() * kVocab, 0.0f);
    if (n_past == 0 && tokens.size() == 1 && tokens[0] == v.token_sot) {  // language detection
      logits_[v.token_sot + 1 + detected_language] = 5.0f;
      return logits_;
    }
    if (n_past == 0) {
      ++attempt_;
      prompts.emplace_back(tokens.begin(), tokens.end());
      sampled_.clear();
    } else {
      EXPECT_EQ(n_past, static_cast<int>(prompts.back().size() + sampled_.size()));
      sampled_.push_back(tokens[0]);
      ++decodes_after_prompt;
    }
    for (size_t r = 0; r < rows.size(); ++r) {
      float* row = logits_.data() + r * kVocab;
      for (int i = v.token_beg; i < kVocab; ++i) row[i] = ts_logit;
      row[v.token_nosp] = tokens[rows[r]] == v.token_sot ? sot_nosp_logit : nosp_logit;
      if (rows[r] + 1 == static_cast<int>(tokens.size())) row[next(attempt_, sampled_)] = peak;
    }
    return logits_;
  }

 private:
  int attempt_ = -1;
  std::vector<int32_t> sampled_;
  std::vector<float> logits_;
};

// A script that plays one token list per attempt (the last list repeats), then end of text.
std::function<int(int, const std::vector<int32_t>&)> play(std::vector<std::vector<int>> lists) {
  return [lists](int attempt, const std::vector<int32_t>& sampled) {
    const auto& list = lists[std::min<size_t>(attempt, lists.size() - 1)];
    return sampled.size() < list.size() ? list[sampled.size()] : vocab().token_eot;
  };
}

DecodeOptions greedy() {
  DecodeOptions o;
  o.temperature = 0.0f;
  o.temperature_inc = 0.2f;
  return o;
}

struct Outcome {
  std::expected<FullResult, DecodeFailure> result;
  std::vector<int32_t> past;
};

Outcome run(const Fixture& f, ScriptedSource& src, int n_len_org, const DecodeOptions& opt,
        ModelShape shape = {1500, 448, 4, kVocab}) {
  std::mt19937 rng(0);
  Outcome r;
  DecodeSetup setup{vocab(), f.tables, shape};
  r.result = decode_full(setup, opt, src, n_len_org, rng, r.past);
  return r;
}

// Text and times of each segment.
struct Span {
  std::string text;
  int64_t t0, t1;
  bool operator==(const Span&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Span& s) {
  return os << "{" << s.text << ", " << s.t0 << ", " << s.t1 << "}";
}
std::vector<Span> spans(const Outcome& r) {
  std::vector<Span> out;
  if (r.result)
    for (const Segment& s : r.result->segments) out.push_back({s.text, s.t0, s.t1});
  return out;
}

// ---- filters ----

std::vector<int> allowed(const StepDistribution& d, std::initializer_list<int> ids) {
  std::vector<int> out;
  for (int id : ids)
    if (d.probs[id] > 0.0f) out.push_back(id);
  return out;
}

TEST(DecodingFilters, FirstStep) {
  Fixture f;
  const Vocab& v = vocab();
  std::vector<float> raw(kVocab, 0.0f);
  raw[kText] = 12.0f;  // text likelier than the timestamps together
  StepDistribution d;
  DecodeOptions opt = greedy();
  opt.suppress_nst = true;
  process_logits(f.setup(), opt, raw, 0.0f, {}, d);
  // Blank start, special tokens, every language entry and late first timestamps are forbidden.
  EXPECT_EQ(allowed(d, {v.token_eot, 220, v.token_not, v.token_sot, v.token_nosp, v.token_solm,
                        v.token_translate, v.token_transcribe, v.token_prev, v.token_sot + 1,
                        v.token_sot + 100, ts(51), ts(1500), kQuote, kSpaceParen, kNote}),
            std::vector<int>{});
  EXPECT_EQ(allowed(d, {kText, ts(0), ts(50)}), (std::vector<int>{kText, ts(0), ts(50)}));

  opt.suppress_nst = false;
  opt.suppress_blank = false;
  process_logits(f.setup(), opt, raw, 0.0f, {}, d);
  EXPECT_EQ(allowed(d, {v.token_eot, 220, kQuote, kSpaceParen, kNote}),
            (std::vector<int>{v.token_eot, 220, kQuote, kSpaceParen, kNote}));
}

TEST(DecodingFilters, TimestampPairsAndOrder) {
  Fixture f;
  const Vocab& v = vocab();
  std::vector<float> raw(kVocab, 0.0f);
  raw[kText] = 12.0f;
  raw[v.token_eot] = 12.0f;
  StepDistribution d;
  auto step = [&](std::vector<int> ids, bool has_ts, int seek_delta) {
    std::vector<TokenData> toks;
    for (int id : ids) toks.push_back(TokenData{id});
    process_logits(f.setup(), greedy(), raw, 0.0f, {toks, has_ts, seek_delta}, d);
  };
  // A timestamp after text: only the end or another timestamp (not earlier than it) may follow.
  step({kText, ts(50)}, true, 100);
  EXPECT_EQ(allowed(d, {kText, v.token_eot, ts(49), ts(50), ts(51)}),
            (std::vector<int>{v.token_eot, ts(50), ts(51)}));
  // A completed pair: no timestamp may follow.
  step({kText, ts(50), ts(50)}, true, 100);
  EXPECT_EQ(allowed(d, {kText, v.token_eot, ts(50), ts(60)}), (std::vector<int>{kText, v.token_eot}));
  // The start timestamp counts as a timestamp for pairing but sets no lower bound.
  step({ts(0)}, false, 3000);
  EXPECT_EQ(allowed(d, {kText, ts(0), ts(10)}), std::vector<int>{kText});
  step({kText, ts(0)}, false, 3000);
  EXPECT_EQ(allowed(d, {kText, v.token_eot, ts(0), ts(10)}),
            (std::vector<int>{v.token_eot, ts(0), ts(10)}));
}

TEST(DecodingFilters, TimestampMassWinsOverText) {
  Fixture f;
  std::vector<float> raw(kVocab, 0.0f);
  for (int i = 0; i <= 50; ++i) raw[ts(i)] = 2.0f;  // each below the best text token, together above
  raw[kText] = 5.0f;
  StepDistribution d;
  process_logits(f.setup(), greedy(), raw, 0.0f, {}, d);
  EXPECT_EQ(d.probs[kText], 0.0f);
  EXPECT_GT(d.probs[ts(3)], 0.0f);
  // The log-probabilities are not renormalised over the timestamps: they score the step as the
  // unforced distribution saw it.
  double ts_mass = 0;
  for (int i = 0; i <= 50; ++i) ts_mass += d.probs[ts(i)];
  EXPECT_LT(ts_mass, 0.9);

  // Temperature divides the logits before the softmax.
  raw.assign(kVocab, 0.0f);
  raw[kText] = 3.0f;
  process_logits(f.setup(), greedy(), raw, 0.5f, {{}, false, 0}, d);
  EXPECT_NEAR(d.logprobs[kText] - d.logprobs[kText2], 6.0f, 1e-4);
}

TEST(DecodingFilters, SamplingRecordsTheStepTimestamp) {
  Fixture f;
  std::vector<float> raw(kVocab, 0.0f);
  raw[kText] = 30.0f;
  raw[ts(7)] = 3.0f;
  StepDistribution d;
  process_logits(f.setup(), greedy(), raw, 0.0f, {}, d);
  std::mt19937 rng(0);
  for (bool best : {true, false}) {
    TokenData t = sample_token(f.setup(), d, best, rng);
    EXPECT_EQ(t.id, kText);
    EXPECT_EQ(t.tid, ts(7));
    EXPECT_NEAR(t.plog, 0.0f, 1e-4);
  }
}

TEST(DecodingFilters, DrawsMatchTheLibraryDistribution) {
  // Same generator state in, same index out, draw after draw: flat, peaked, with forbidden (zero)
  // entries, vocabulary-sized.
  std::mt19937 make(7);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<std::vector<float>> cases = {{0.5f, 0.5f}, {0.0f, 1.0f, 0.0f}, {1e-30f, 1.0f, 1e-30f, 3.0f}};
  std::vector<float> vocab_sized(kVocab);
  for (float& p : vocab_sized) p = u(make) < 0.3f ? 0.0f : std::pow(u(make), 8.0f);
  cases.push_back(vocab_sized);
  for (const auto& probs : cases) {
    SCOPED_TRACE(probs.size());
    std::mt19937 ours(0), library(0);
    std::vector<double> scratch;
    for (int draw = 0; draw < 300; ++draw) {
      std::discrete_distribution<int> pick(probs.begin(), probs.end());
      ASSERT_EQ(discrete_draw(probs, scratch, ours), pick(library)) << "draw " << draw;
    }
  }
}

TEST(DecodingFilters, Temperatures) {
  auto t = attempt_temperatures(0.2f, 0.2f);
  ASSERT_EQ(t.size(), 5u);
  EXPECT_FLOAT_EQ(t[0], 0.2f);
  EXPECT_NEAR(t[4], 1.0f, 1e-5);
  EXPECT_EQ(attempt_temperatures(0.0f, 0.2f).size(), 6u);
  EXPECT_EQ(attempt_temperatures(0.3f, 0.0f), std::vector<float>{0.3f});
}

// ---- language detection ----

TEST(DecodingLanguage, RanksAllHundredEntries) {
  Fixture f;
  for (int lang : {0, 42, 99}) {  // 99 is the translate token of 99-language models, ranked anyway
    ScriptedSource src;
    src.detected_language = lang;
    float probs[100];
    auto id = detect_language(f.setup(), src, 0, 500, probs);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(*id, lang);
    double sum = 0;
    for (float p : probs) sum += p;
    EXPECT_NEAR(sum, 1.0, 1e-5);
    EXPECT_GT(probs[lang], probs[(lang + 1) % 100]);
  }
  ScriptedSource src;
  auto past_end = detect_language(f.setup(), src, 500, 500, nullptr);
  ASSERT_FALSE(past_end.has_value());
  EXPECT_EQ(past_end.error().code, -2);
  EXPECT_TRUE(src.encodes.empty());
}

// ---- whole decodes ----

TEST(DecodingRun, ShortInputs) {
  Fixture f;
  struct Case {
    int n_len_org;
    int code;         // 0 = success
    bool windowed;    // a window was decoded
  };
  for (Case c : {Case{0, -3, false}, Case{1, 0, false}, Case{9, 0, false}, Case{10, 0, false},
                 Case{11, 0, true}}) {
    SCOPED_TRACE(c.n_len_org);
    ScriptedSource src;
    src.next = play({{kText}});
    Outcome r = run(f, src, c.n_len_org, greedy());
    if (c.code != 0) {
      ASSERT_FALSE(r.result.has_value());
      EXPECT_EQ(r.result.error().code, c.code);
      EXPECT_TRUE(src.encodes.empty());
      continue;
    }
    ASSERT_TRUE(r.result.has_value());
    EXPECT_EQ(src.encodes, std::vector<int>{0});  // detection's encode, reused by the window
    EXPECT_EQ(!src.prompts.empty(), c.windowed);
    EXPECT_EQ(r.result->segments.size(), c.windowed ? 1u : 0u);
  }
}

TEST(DecodingRun, SegmentsFromTimestampPairs) {
  Fixture f;
  ScriptedSource src;
  src.detected_language = 2;  // "de"
  src.next = play({{ts(0), kText, ts(50), ts(60), kText2, ts(100)}});
  Outcome r = run(f, src, 1000, greedy());
  ASSERT_TRUE(r.result.has_value());
  const Vocab& v = vocab();
  EXPECT_EQ(src.prompts.front(),
            (std::vector<int32_t>{v.token_sot, v.token_sot + 1 + 2, v.token_transcribe}));
  EXPECT_EQ(r.result->lang_id, 2);
  // The last timestamp of a run opens the next segment.
  EXPECT_EQ(spans(r), (std::vector<Span>{{"w100", 0, 100}, {"w101", 120, 200}}));
  // Text closed by a lone timestamp ends the window: one encode, one attempt.
  EXPECT_EQ(r.result->stats.encode_passes, 1);
  EXPECT_EQ(src.prompts.size(), 1u);
  EXPECT_EQ(r.result->stats.fallbacks, 0);
}

TEST(DecodingRun, SingleSegmentKeepsEverything) {
  Fixture f;
  ScriptedSource src;
  src.next = play({{kText, kText2}});
  DecodeOptions opt = greedy();
  opt.single_segment = true;
  Outcome r = run(f, src, 400, opt);
  ASSERT_TRUE(r.result.has_value());
  ASSERT_EQ(r.result->segments.size(), 1u);
  const Segment& s = r.result->segments[0];
  EXPECT_EQ(s.text, "w100w101");
  EXPECT_EQ(s.t0, 0);
  EXPECT_EQ(s.t1, 3000);
  ASSERT_EQ(s.tokens.size(), 3u);  // end of text kept too
  EXPECT_EQ(s.tokens.back().id, vocab().token_eot);
  EXPECT_EQ(r.past, (std::vector<int32_t>{kText, kText2, vocab().token_eot}));
}

TEST(DecodingRun, TheNulByteTokenAddsNoText) {
  Fixture f;
  ScriptedSource src;
  src.next = play({{kText, kNul, kText2}});
  DecodeOptions opt = greedy();
  opt.single_segment = true;
  Outcome r = run(f, src, 400, opt);
  ASSERT_TRUE(r.result.has_value());
  ASSERT_EQ(r.result->segments.size(), 1u);
  EXPECT_EQ(r.result->segments[0].text, "w100w101");  // whole, and no NUL inside
  EXPECT_EQ(r.result->segments[0].tokens.at(1).id, kNul);
}

TEST(DecodingRun, FallbackOnRepetitionAndLowEntropy) {
  Fixture f;
  std::vector<int> endless(300, kText);  // never a timestamp: the repetition guard fails it
  std::vector<int> monotone(40, kText);  // 40 equal tokens before the timestamp: entropy too low
  monotone.push_back(ts(100));
  for (const auto& first : {endless, monotone}) {
    ScriptedSource src;
    src.next = play({first, {kText3, ts(100)}});
    Outcome r = run(f, src, 1000, greedy());
    ASSERT_TRUE(r.result.has_value());
    EXPECT_EQ(r.result->stats.fallbacks, 1);
    ASSERT_EQ(src.prompts.size(), 2u);
    ASSERT_EQ(r.result->segments.size(), 1u);
    EXPECT_EQ(r.result->segments[0].text, "w102");
  }
}

TEST(DecodingRun, NoSpeechIsReadAfterSot) {
  Fixture f;
  // Flat logits (peak 2): every token's log-probability is far below -1, so only the no-speech
  // probability decides between silence and another attempt. It is read from the row after sot,
  // never from the last prompt row, with or without earlier text in the prompt.
  struct Case {
    float sot_nosp, last_nosp;
    bool silence;
  };
  for (const Case c : {Case{30.0f, 0.0f, true}, Case{0.0f, 30.0f, false}}) {
    for (bool history : {false, true}) {
      SCOPED_TRACE(testing::Message() << "sot row " << c.sot_nosp << ", last row " << c.last_nosp
                                      << (history ? ", after history" : ""));
      ScriptedSource src;
      src.peak = 2.0f;
      src.sot_nosp_logit = c.sot_nosp;
      src.nosp_logit = c.last_nosp;
      src.next = play({{kText, ts(100)}});
      std::mt19937 rng(0);
      std::vector<int32_t> past;
      if (history) past = {kText2, kText3};
      auto r = decode_full(f.setup(), greedy(), src, 1000, rng, past);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(src.prompts.front().front(), history ? vocab().token_prev : vocab().token_sot);
      if (c.silence) {
        EXPECT_EQ(r->stats.fallbacks, 0);  // attempt 1 accepted ...
        EXPECT_TRUE(r->segments.empty());  // ... as silence: no text
        const std::vector<int32_t> kept_history = history ? std::vector<int32_t>{kText2, kText3} : std::vector<int32_t>{};
        EXPECT_EQ(past, kept_history);  // nothing of a silent window joins the history
      } else {
        EXPECT_EQ(r->stats.fallbacks, 5);  // unsure and not silent: every temperature is tried ...
        ASSERT_FALSE(r->segments.empty());  // ... and the last attempt's text kept
        EXPECT_LT(r->segments[0].no_speech_prob, 0.01f);
      }
    }
  }
}

TEST(DecodingRun, LowConfidenceKeepsTheLastAttempt) {
  Fixture f;
  // Every temperature fails; the last is kept even though it failed, with all its sampled tokens.
  ScriptedSource src;
  src.peak = 40.0f;
  src.next = play({std::vector<int>(300, kText)});
  Outcome r = run(f, src, 1000, greedy());
  ASSERT_TRUE(r.result.has_value());
  EXPECT_EQ(r.result->stats.fallbacks, 5);
  ASSERT_EQ(r.result->segments.size(), 1u);
  EXPECT_EQ(r.result->segments[0].tokens.size(), 220u);
  EXPECT_EQ(r.result->segments[0].t1, 3000);
}

TEST(DecodingRun, SecondWindowCarriesHistory) {
  Fixture f;
  const Vocab& v = vocab();
  ScriptedSource src;
  src.next = play({{ts(0), kText, ts(1000), ts(1000), kText2}, {kText3, ts(250)}});
  Outcome r = run(f, src, 4000, greedy());
  ASSERT_TRUE(r.result.has_value());
  EXPECT_EQ(src.encodes, (std::vector<int>{0, 2000}));
  ASSERT_EQ(src.prompts.size(), 2u);
  EXPECT_EQ(src.prompts[1], (std::vector<int32_t>{v.token_prev, ts(0), kText, ts(1000), ts(1000),
                                                  v.token_sot, v.token_sot + 1, v.token_transcribe}));
  EXPECT_EQ(spans(r), (std::vector<Span>{{"w100", 0, 2000}, {"w102", 2000, 2500}}));
}

TEST(DecodingRun, HistoryPromptKeepsTheLast223Tokens) {
  Fixture f;
  const Vocab& v = vocab();
  // Windows of 200 kept tokens, varied enough to pass the entropy check, each closed by a
  // timestamp pair at 20 s.
  std::vector<int> window = {ts(0)};
  for (int k = 0; k < 197; ++k) window.push_back(kText + k);
  window.insert(window.end(), {ts(1000), ts(1000)});
  ScriptedSource src;
  src.next = play({window});
  Outcome r = run(f, src, 6400, greedy());
  ASSERT_TRUE(r.result.has_value());
  ASSERT_GE(src.prompts.size(), 3u);
  EXPECT_EQ(src.prompts[1].size(), 1u + 200 + 3);
  const auto& third = src.prompts[2];
  ASSERT_EQ(third.size(), 1u + 223 + 3);
  EXPECT_EQ(third[0], v.token_prev);
  EXPECT_EQ(third[223], ts(1000));                  // newest history token last
  EXPECT_EQ(third[1], window[400 - 223]);  // oldest kept: the 177th of 2 × 200
  // The last window is short (seek + 500 reaches the end): it starts without history.
  EXPECT_EQ(src.prompts.back().front(), v.token_sot);
}

TEST(DecodingRun, EndWithoutTimestampFailsBeforeTheLastWindow) {
  Fixture f;
  ScriptedSource src;
  // 40 s of audio: the end of text in the first window, with no timestamp, cannot be right.
  src.next = play({{kText}, {kText, ts(1500)}});
  Outcome r = run(f, src, 4000, greedy());
  ASSERT_TRUE(r.result.has_value());
  EXPECT_GE(r.result->stats.fallbacks, 1);
  EXPECT_EQ(r.result->segments.at(0).text, "w100");
  EXPECT_EQ(r.result->segments.at(0).t1, 3000);
}

TEST(DecodingRun, DistilledModelsDecodeWithoutTimestamps) {
  Fixture f;
  ScriptedSource src;
  src.next = play({{kText, ts(100), kText2}});  // the timestamp is not allowed
  Outcome r = run(f, src, 1000, greedy(), ModelShape{1500, 448, 2, kVocab});
  ASSERT_TRUE(r.result.has_value());
  EXPECT_EQ(src.prompts.front().back(), vocab().token_not);
  ASSERT_EQ(r.result->segments.size(), 1u);
  for (const auto& t : r.result->segments[0].tokens) EXPECT_LT(t.id, vocab().token_beg);
  EXPECT_EQ(r.result->segments[0].t0, 0);  // no timestamp at all: the window start
}

TEST(DecodingRun, SourceErrorsFailTheCall) {
  Fixture f;
  struct Failing : ScriptedSource {
    bool fail_encode = false;
    std::expected<void, std::string> encode(int seek) override {
      if (fail_encode) return std::unexpected(std::string("boom"));
      return ScriptedSource::encode(seek);
    }
  };
  Failing src;
  src.fail_encode = true;
  src.next = play({{kText}});
  Outcome r = run(f, src, 1000, greedy());
  ASSERT_FALSE(r.result.has_value());
  EXPECT_NE(r.result.error().code, 0);
}

}  // namespace
}  // namespace whisper
