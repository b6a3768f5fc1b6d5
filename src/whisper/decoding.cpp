/*
 * Turns windows of audio into timed text segments by asking a LogitsSource for logits and picking
 * tokens from them. decode_full settles the language and the prompt, then for each window encodes
 * it, runs WindowDecoder at rising temperatures until an attempt is acceptable, emits its segments
 * and advances by a number of frames. Within an attempt, process_logits filters raw logits into a
 * StepDistribution, sample_token picks from it, and the pick is decoded for the next step. The
 * source keeps positions between calls, so a window is encoded before its first decode and each
 * attempt restarts at position 0.
 */
#include "whisper/decoding.hpp"

#include <algorithm>
#include <chrono>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <string_view>
#include <unordered_map>

#include "whisper/diagnostics.hpp"
#include "whisper/kernels/vec.hpp"

namespace whisper {
namespace {

// Marks a forbidden token; the softmax turns it into probability 0, so neither way of sampling
// prefers it.
constexpr float kNegInf = -std::numeric_limits<float>::infinity();
constexpr int kChunkFrames = 3000;  // one 30 s window in 10 ms frames
constexpr int kDeltaMin = 10;       // less than 100 ms of audio left is not decoded
constexpr int kLangEntries = kLanguageCount;  // detection and the filters always cover 100 entries
constexpr int kEntropyWindow = 32;

// Symbols and music signs that are not speech; suppressed alone and after a space.
constexpr const char* kNonSpeech[] = {
    "\"", "#",   "(",   ")",   "*",  "+",   "/",  ":",   ";",   "<",    "=",   ">",  "@",
    "[",  "\\",  "]",   "^",   "_",  "`",   "{",  "|",   "}",   "~",    "「",  "」", "『",
    "』", "<<",  ">>",  "<<<", ">>>", "--", "---", "-(", "-[",  "('",   "(\"", "((", "))",
    "(((", ")))", "[[", "]]",  "{{", "}}",  "♪♪", "♪♪♪", "♩",  "♪",    "♫",   "♬",  "♭",
    "♮",  "♯"};

// Softmax and log-softmax of logits with one vectorised exponential pass; forbidden (-inf)
// entries get 0 and -inf.
// Returns the index of the largest logit.
size_t softmax(const std::vector<float>& logits, std::vector<float>& logprobs,
               std::vector<float>& probs) {
  // Needs at least one logit, because probs[top] is read unconditionally. Equal logits resolve to
  // the lowest index.
  const size_t n = logits.size();
  size_t top = 0;
  for (size_t i = 1; i < n; ++i)
    if (logits[i] > logits[top]) top = i;
  probs.assign(logits.begin(), logits.end());
  kernels::softmax_row(probs.data(), static_cast<int>(n), 1.0f);
  // The top entry's probability is 1 / sum, so log(sum) comes without a second pass.
  const float shift = logits[top] - std::log(probs[top]);
  logprobs.resize(n);
  // For logits {2, 1} the top probability is 0.731, so shift is 2 + 0.313 = 2.313 and the results
  // are -0.313 and -1.313. The test matters when all entries are forbidden: shift is then not
  // finite, and subtracting it could give NaN.
  for (size_t i = 0; i < n; ++i) logprobs[i] = logits[i] > kNegInf ? logits[i] - shift : kNegInf;
  return top;
}

// Both entry points check this first, since later code indexes logits by these ids without further
// tests: sot + 1 to sot + 100 for the languages, and token_beg up to the end for the timestamps.
bool vocab_usable(const DecodeSetup& s) {
  const Vocab& v = s.vocab;
  return s.shape.n_vocab > 0 && v.token_beg < s.shape.n_vocab &&
         v.token_sot + kLangEntries < s.shape.n_vocab && v.token_eot > 0;
}

// Logs as it builds the error, so callers that merely pass a DecodeFailure on need not log it
// again.
std::unexpected<DecodeFailure> failure(int code, std::string message) {
  log_message(LogLevel::Error, message);
  return std::unexpected(DecodeFailure{code, std::move(message)});
}

// One temperature attempt of one window.
struct Attempt {
  // Kept with the result because decode_full recovers from it which earlier text this attempt
  // really used.
  std::vector<int32_t> prompt;
  std::vector<TokenData> tokens;
  // Number of leading tokens worth keeping. It normally ends at the last timestamp; text after
  // that is dropped and decoded again in the next window.
  int result_len = 0;
  // Frames from the window's start to the latest timestamp. Without a timestamp it stays at a full
  // window, so the caller moves on by 30 s.
  int seek_delta = kChunkFrames;
  bool has_ts = false;
  bool failed = false;
  float no_speech_prob = 0.0f;
  // The averages and the score start at -inf so that an attempt that was never scored falls below
  // any finite threshold.
  double sum_logprobs = -std::numeric_limits<double>::infinity();
  double avg_logprobs = -std::numeric_limits<double>::infinity();
  double entropy = 0.0;
  double score = -std::numeric_limits<double>::infinity();
};

// Mean log-probability, length-penalised score and entropy of the last 32 kept tokens.
void score_attempt(const DecodeOptions& opt, Attempt& a) {
  // Leaves the -inf defaults in place and avoids dividing by zero.
  if (a.result_len == 0) return;
  double sum = 0.0;
  for (int i = 0; i < a.result_len; ++i) sum += a.tokens[i].plog;
  a.sum_logprobs = sum;
  a.avg_logprobs = sum / a.result_len;
  double penalty = a.result_len;
  // With 13 tokens, a penalty of 1 and a sum of -6 the divisor is (5 + 13) / 6 = 3 and the score
  // -2; without a length penalty the divisor is the token count, 13.
  if (opt.length_penalty > 0.0f) penalty = std::pow((5.0 + penalty) / 6.0, opt.length_penalty);
  a.score = sum / penalty;

  // Low entropy means repetition: 32 equal tokens give 0, four tokens used 8 times each give ln 4
  // = 1.39, and 32 different ones give ln 32 = 3.47.
  std::map<int32_t, int> counts;
  int n = 0;
  for (int i = std::max(0, a.result_len - kEntropyWindow); i < a.result_len; ++i, ++n)
    counts[a.tokens[i].id]++;
  double entropy = 0.0;
  for (const auto& [id, c] : counts) {
    const double p = static_cast<double>(c) / n;
    entropy -= p * std::log(p);
  }
  a.entropy = entropy;
}

// Lives for one decode_full call and serves all its windows and temperatures. It holds references
// only, so the setup, options, source, generator and statistics must outlive it.
class WindowDecoder {
 public:
  WindowDecoder(const DecodeSetup& setup, const DecodeOptions& opt, LogitsSource& source,
                std::mt19937& rng, DecodeStats& stats)
      : setup_(setup), opt_(opt), source_(source), rng_(rng), stats_(stats) {}

  // The logits of `rows` of `tokens` (the last one by default), n_vocab values each.
  std::expected<std::span<const float>, DecodeFailure> decode(std::span<const int32_t> tokens,
                                                              int n_past, std::span<const int> rows = {}) {
    ++stats_.decode_calls;
    const int last = static_cast<int>(tokens.size()) - 1;
    // The default span points at the local `last`, so it is good only until this function returns.
    if (rows.empty()) rows = {&last, 1};
    auto logits = source_.decode_rows(tokens, n_past, rows);
    if (!logits) return failure(-7, "failed to decode: " + logits.error());
    // Checking the size here lets run() slice rows of n_vocab values without further tests.
    if (logits->size() != rows.size() * static_cast<size_t>(setup_.shape.n_vocab))
      return failure(-7, "failed to decode: logits of the wrong size");
    // The values still belong to the source; run() copies what it needs before it decodes again.
    return *logits;
  }

  // Samples up to n_text_ctx/2 - 4 tokens at one temperature.
  std::expected<Attempt, DecodeFailure> run(int seek, int seek_end, float t,
                                            const std::vector<int32_t>& prompt_init,
                                            const std::vector<int32_t>& prompt_past) {
    // Two kinds of failure leave this method: an error means the source broke and ends the whole
    // decode, while a.failed only marks the attempt as poor so that the caller can try the next
    // temperature.
    const Vocab& v = setup_.vocab;
    Attempt a;
    // Takes the newest end of the earlier text. At temperatures of 0.5 and above it is left out,
    // so that a retry is not steered by text that may have caused the trouble. A zero or negative
    // n_max_text_ctx disables it as well.
    const int n_take = std::min({opt_.n_max_text_ctx, setup_.shape.n_text_ctx / 2 - 1,
                                 static_cast<int>(prompt_past.size())});
    if (n_take > 0 && t < 0.5f) {
      a.prompt.push_back(v.token_prev);
      a.prompt.insert(a.prompt.end(), prompt_past.end() - n_take, prompt_past.end());
    }
    a.prompt.insert(a.prompt.end(), prompt_init.begin(), prompt_init.end());

    // The no-speech probability comes from the row after sot, where the model was trained to put
    // the no-speech token, from raw logits before any scaling or filtering; sampling starts from
    // the last row. The two coincide when the prompt is sot alone.
    const int sot_row = static_cast<int>(a.prompt.size() - prompt_init.size());
    const int last_row = static_cast<int>(a.prompt.size()) - 1;
    const int rows[] = {sot_row, last_row};
    auto logits = decode(a.prompt, 0, sot_row == last_row ? std::span<const int>(rows + 1, 1) : rows);
    if (!logits) return std::unexpected(logits.error());
    const size_t n_vocab = static_cast<size_t>(setup_.shape.n_vocab);
    // The first n_vocab values are the sot row and the last n_vocab the sampling row; with one row
    // they are the same. dist_ serves here as scratch and is overwritten by process_logits just
    // below.
    dist_.logits.assign(logits->begin(), logits->begin() + n_vocab);
    softmax(dist_.logits, dist_.logprobs, dist_.probs);
    a.no_speech_prob = dist_.probs[v.token_nosp];
    process_logits(setup_, opt_, logits->last(n_vocab), t, {a.tokens, a.has_ts, a.seek_delta}, dist_);

    // Keeps prompt and samples within the context. With n_text_ctx = 448 the prompt holds at most
    // 1 + 223 + 4 = 228 tokens, and of 220 samples the last is never fed back, which makes 447
    // positions.
    const int n_max = setup_.shape.n_text_ctx / 2 - 4;
    for (int i = 0; i < n_max; ++i) {
      // The small tolerance treats a temperature of practically zero as greedy, which leaves the
      // random generator untouched.
      const TokenData tok = sample_token(setup_, dist_, t < 1e-6f, rng_);
      if (!(tok.p > 0.0f)) {  // every token was forbidden: nothing sensible to continue from
        a.failed = true;
        break;
      }
      ++stats_.sampled_tokens;
      a.tokens.push_back(tok);

      // One timestamp step is 20 ms, or 2 frames: token_beg + 100 gives seek_delta 200. token_beg
      // itself, time zero, is excluded because it would not advance the window.
      if (tok.id > v.token_beg) {
        const int seek_delta_new = 2 * (tok.id - v.token_beg);
        // result_len < i means that other tokens came since the last timestamp. The test needs the
        // previous values, so the updates below must follow it.
        if (a.has_ts && a.seek_delta > seek_delta_new && a.result_len < i) {
          a.failed = true;  // went back in time
          break;
        }
        a.seek_delta = seek_delta_new;
        a.result_len = i + 1;
        a.has_ts = true;
      }

      // Before the first timestamp seek_delta is a full window, so this is already true when the
      // audio ends inside the window: seek 0 and seek_end 2500 give 3010 >= 2500.
      const bool audio_done = seek + a.seek_delta + kDeltaMin >= seek_end;
      if (tok.id == v.token_eot || (opt_.max_tokens > 0 && i >= opt_.max_tokens) ||
          (a.has_ts && audio_done)) {
        // No timestamp closed the text. That is acceptable in the final window, where all tokens
        // are kept; in an earlier one it would be unclear where to continue, so the attempt fails.
        if (a.result_len == 0 && !opt_.no_timestamps) {
          if (audio_done) {
            a.result_len = i + 1;
          } else {
            a.failed = true;
            break;
          }
        }
        // These modes take the window as a whole: all tokens are kept and the next window starts
        // 30 s on, whatever timestamps were seen.
        if (opt_.single_segment || opt_.no_timestamps) {
          a.result_len = i + 1;
          a.seek_delta = kChunkFrames;
        }
        break;  // completed
      }

      if (i == n_max - 1) {
        // Repetition guard: a full run of tokens without a timestamp, or one stuck early.
        if (a.result_len == 0 || a.seek_delta < kChunkFrames / 2) a.failed = true;
        break;
      }

      // The prompt fills positions 0 to size - 1, so sample i goes to size + i. After a prompt of
      // 4 tokens the first sample is decoded at position 4.
      const int32_t id = tok.id;
      logits = decode({&id, 1}, static_cast<int>(a.prompt.size()) + i);
      if (!logits) return std::unexpected(logits.error());
      process_logits(setup_, opt_, *logits, t, {a.tokens, a.has_ts, a.seek_delta}, dist_);
    }

    if (!a.failed) {
      // Trimming comes before scoring so that the dropped tail never reaches the caller.
      a.tokens.resize(a.result_len);
      score_attempt(opt_, a);
      // Short results are exempt because their entropy is low by nature: 10 different tokens reach
      // only ln 10 = 2.3, though nothing repeats.
      if (a.result_len > kEntropyWindow && a.entropy < opt_.entropy_thold) a.failed = true;
    }
    return a;
  }

 private:
  const DecodeSetup& setup_;
  const DecodeOptions& opt_;
  LogitsSource& source_;
  std::mt19937& rng_;
  DecodeStats& stats_;
  // Reused by all steps and attempts so that its vocabulary-sized vectors keep their storage.
  StepDistribution dist_;
};

// Appends the segments of an accepted attempt's kept tokens.
void emit_segments(const DecodeSetup& setup, const DecodeOptions& opt, const Attempt& a, int seek,
                   int seek_delta, std::vector<Segment>& out) {
  const Vocab& v = setup.vocab;
  const auto& toks = a.tokens;
  if (toks.empty()) return;
  int i0 = 0;
  // tid is the step's likeliest timestamp even when the token is text, so a start time exists
  // without a leading timestamp token. Times are in 10 ms frames: token_beg + 50 lies 100 frames
  // after seek.
  int64_t t0 = seek + 2 * (toks.front().tid - v.token_beg);
  std::string text;
  for (int i = 0; i < static_cast<int>(toks.size()); ++i) {
    // Token texts are joined as C strings: the token made of the byte 0 adds nothing, so a segment's
    // text never holds a NUL that would cut it short for a caller reading it as a C string.
    if (toks[i].id < v.token_eot) {
      const std::string_view token = v.id_to_token[toks[i].id];
      text += token.substr(0, token.find('\0'));
    }
    if (toks[i].id > v.token_beg && !opt.single_segment) {
      const int64_t t1 = seek + 2 * (toks[i].tid - v.token_beg);
      // A timestamp with no text before it only sets the next start time.
      if (!text.empty()) {
        Segment s{t0, t1, std::move(text), a.no_speech_prob, {}};
        s.tokens.assign(toks.begin() + i0, toks.begin() + i + 1);
        out.push_back(std::move(s));
      }
      // A moved-from string has an unspecified value, so it is cleared before being reused.
      text.clear();
      while (i < static_cast<int>(toks.size()) && toks[i].id > v.token_beg) ++i;
      // The loop above stops one past the run and the for loop adds one again. For text, 2.00,
      // 2.00, text with the first 2.00 at index 3, i ends at 4, the next start is 2.00 s and i0
      // becomes 5.
      --i;
      t0 = seek + 2 * (toks[i].tid - v.token_beg);  // the next segment starts at the run's last
      i0 = i + 1;
    }
  }
  // Text with no closing timestamp, as in single-segment or no-timestamps mode, ends where the
  // window's advance ends.
  if (!text.empty()) {
    Segment s{t0, seek + seek_delta, std::move(text), a.no_speech_prob, {}};
    s.tokens.assign(toks.begin() + i0, toks.end());
    out.push_back(std::move(s));
  }
}

}  // namespace

TokenTables TokenTables::build(const Vocab& vocab) {
  // The keys are views into the vocabulary's strings; only ids leave this function.
  std::unordered_map<std::string_view, int32_t> ids;
  ids.reserve(vocab.id_to_token.size());
  for (size_t i = 0; i < vocab.id_to_token.size(); ++i)
    ids[vocab.id_to_token[i]] = static_cast<int32_t>(i);  // a later duplicate wins
  auto find = [&](const std::string& text) {
    auto it = ids.find(text);
    // -1 stands for a token the vocabulary lacks; process_logits ignores negative ids.
    return it == ids.end() ? -1 : it->second;
  };
  TokenTables t;
  t.space = find(" ");
  for (const char* token : kNonSpeech)
    for (const std::string& s : {std::string(token), std::string(" ").append(token)})
      if (int id = find(s); id >= 0) t.non_speech.push_back(id);
  // Only the forms after a space are suppressed; the bare hyphen and apostrophe stay allowed
  // because they occur inside words.
  for (const char* s : {" -", " '"})
    if (int id = find(s); id >= 0) t.non_speech.push_back(id);
  std::sort(t.non_speech.begin(), t.non_speech.end());
  t.non_speech.erase(std::unique(t.non_speech.begin(), t.non_speech.end()), t.non_speech.end());
  return t;
}

// The order matters: scaling and all bans come before the softmax, so the probabilities are shared
// among the allowed tokens only, and the final timestamp rule compares those normalised values.
// The raw logits are copied and stay unchanged.
void process_logits(const DecodeSetup& setup, const DecodeOptions& opt, std::span<const float> raw,
                    float temperature, const StepContext& step, StepDistribution& out) {
  const Vocab& v = setup.vocab;
  const int n = static_cast<int>(raw.size());
  auto& logits = out.logits;
  logits.assign(raw.begin(), raw.end());
  // Temperature 0 skips the division; greedy choice does not depend on the scale.
  if (temperature > 0.0f)
    for (float& l : logits) l /= temperature;

  const bool is_initial = step.tokens.empty();
  // Half-open range, clamped to the vocabulary, so ids outside it are harmless.
  auto forbid_range = [&](int from, int to) {
    for (int i = std::max(from, 0); i < std::min(to, n); ++i) logits[i] = kNegInf;
  };
  auto forbid = [&](int id) {
    if (id >= 0 && id < n) logits[id] = kNegInf;
  };

  // Keeps the window from ending at once or opening with a lone space.
  if (opt.suppress_blank && is_initial) {
    forbid(v.token_eot);
    forbid(setup.tables.space);
  }
  forbid(v.token_not);
  if (opt.no_timestamps) forbid_range(v.token_beg, n);
  for (int id : {v.token_sot, v.token_nosp, v.token_solm, v.token_translate, v.token_transcribe,
                 v.token_prev})
    forbid(id);
  forbid_range(v.token_sot + 1, v.token_sot + 1 + kLangEntries);
  if (opt.suppress_nst)
    for (int id : setup.tables.non_speech) forbid(id);

  // Timestamps come in pairs, except directly before the end.
  if (!step.tokens.empty() && step.tokens.back().id >= v.token_beg) {
    // After text and one timestamp, plain text is banned, which leaves a second timestamp or the
    // end. After two timestamps, further ones are banned. A single timestamp as the very first
    // token counts as a complete pair, so text can follow it.
    const bool penultimate_ts =
        step.tokens.size() < 2 || step.tokens[step.tokens.size() - 2].id >= v.token_beg;
    if (penultimate_ts)
      forbid_range(v.token_beg, n);
    else
      forbid_range(0, v.token_eot);
  }

  if (is_initial && opt.max_initial_ts > 0.0f) {
    // Seconds per timestamp step. With n_audio_ctx = 1500 it is 0.02, so a limit of 1.0 s gives
    // tid0 = 50 and bans token_beg + 51 onwards.
    const float precision = 30.0f / setup.shape.n_audio_ctx;
    const int tid0 = static_cast<int>(std::round(opt.max_initial_ts / precision));
    forbid_range(v.token_beg + tid0 + 1, n);
  }

  // Time never runs backwards.
  if (step.has_ts) forbid_range(v.token_beg, v.token_beg + step.seek_delta / 2);

  const size_t top = softmax(logits, out.logprobs, out.probs);

  // When all timestamps together are likelier than any single other token, take a timestamp.
  if (v.token_beg < n) {
    const auto ts_begin = out.logprobs.begin() + v.token_beg;
    const float ts_max = *std::max_element(ts_begin, out.logprobs.end());
    float ts_logprob = kNegInf;
    // If all timestamps are banned, the differences below would be -inf minus -inf, so the sum is
    // skipped and text wins.
    if (ts_max > kNegInf) {
      double sum = 0.0;
      // Summing relative to the largest value avoids underflow. Two timestamps at 0.25 each give
      // log(2) + log(0.25) = log(0.5), which beats a text token at 0.4 although neither does
      // alone.
      for (auto it = ts_begin; it != out.logprobs.end(); ++it)
        if (*it > kNegInf) sum += std::exp(static_cast<double>(*it - ts_max));
      ts_logprob = static_cast<float>(std::log(sum)) + ts_max;
    }
    // The softmax already found the overall maximum; a second scan is needed only when that was a
    // timestamp.
    const float text_max = static_cast<int>(top) < v.token_beg
                               ? out.logprobs[top]
                               : *std::max_element(out.logprobs.begin(), ts_begin);
    if (ts_logprob > text_max) {
      // All three arrays are masked together so that sample_token sees one consistent state. The
      // remaining probabilities are not rescaled and may sum to less than 1; discrete_draw divides
      // by their sum itself.
      std::fill(logits.begin(), logits.begin() + v.token_beg, kNegInf);
      std::fill(out.logprobs.begin(), ts_begin, kNegInf);
      std::fill(out.probs.begin(), out.probs.begin() + v.token_beg, 0.0f);
    }
  }
}

int discrete_draw(std::span<const float> probs, std::vector<double>& cumulative, std::mt19937& rng) {
  const size_t n = probs.size();
  // With fewer than two entries there is no choice to make, and no random number is consumed.
  if (n < 2) return 0;
  double sum = 0.0;
  for (float p : probs) sum += p;
  cumulative.resize(n);
  double acc = 0.0;
  // Running sums scaled to 1: {0.2, 0, 0.6} becomes {0.25, 0.25, 1}, and u = 0.3 selects index 2.
  // The total must be positive, which sample_token checks before calling.
  for (size_t i = 0; i < n; ++i) cumulative[i] = acc = i == 0 ? probs[0] / sum : acc + probs[i] / sum;
  // Rounding may leave the last sum just below 1; setting it exactly guarantees that the search
  // finds an entry.
  cumulative[n - 1] = 1.0;
  // A 53-bit draw takes two 32-bit outputs of the generator, so another number type here would
  // change the results for a given seed.
  const double u = std::generate_canonical<double, std::numeric_limits<double>::digits>(rng);
  return static_cast<int>(std::lower_bound(cumulative.begin(), cumulative.end(), u) - cumulative.begin());
}

TokenData sample_token(const DecodeSetup& setup, StepDistribution& dist, bool best, std::mt19937& rng) {
  const Vocab& v = setup.vocab;
  const int n = static_cast<int>(dist.probs.size());
  TokenData r;
  // With every timestamp forbidden the step's timestamp is the start of the window.
  r.tid = v.token_beg;
  {
    // Runs for text tokens too, since emit_segments uses tid for start times. pt is the best
    // timestamp's share of all timestamp probability; the tiny addend prevents 0 / 0 when there is
    // none.
    double sum_ts = 0.0, max_ts = 0.0;
    for (int i = v.token_beg; i < n; ++i) {
      sum_ts += dist.probs[i];
      if (max_ts < dist.probs[i]) {
        max_ts = dist.probs[i];
        r.tid = i;
      }
    }
    r.pt = static_cast<float>(max_ts / (sum_ts + 1e-10));
    r.ptsum = static_cast<float>(sum_ts);
  }
  if (best) {
    for (int i = 0; i < n; ++i) {
      // The strict comparison gives ties to the lowest id.
      if (r.p < dist.probs[i]) {
        r.id = i;
        r.p = dist.probs[i];
        r.plog = dist.logprobs[i];
      }
    }
  } else {
    double total = 0.0;
    for (float p : dist.probs) total += p;
    // When all tokens are banned there is nothing to draw from and dividing by the sum would fail,
    // so r keeps its initial values.
    if (total > 0.0) {
      r.id = discrete_draw(dist.probs, dist.cumulative, rng);
      r.p = dist.probs[r.id];
      r.plog = dist.logprobs[r.id];
    }
  }
  // The timestamp actually picked replaces the likeliest one, which can differ when sampling at
  // random.
  if (r.id >= v.token_beg) {
    r.tid = r.id;
    r.pt = r.p;
  }
  return r;
}

std::vector<float> attempt_temperatures(float temperature, float increment) {
  std::vector<float> out;
  if (increment > 0.0f) {
    // From 0 in steps of 0.2 this gives six temperatures, 0 to 1.0; the tolerance keeps the last
    // one despite accumulated rounding.
    for (float t = temperature; t < 1.0f + 1e-6f; t += increment) out.push_back(t);
  } else {
    out.push_back(temperature);
  }
  return out;
}

// Decodes the single token sot at position 0 and compares the logits of the language tokens that
// follow it in the vocabulary. The result counts from sot + 1, the same offset decode_full uses
// for its prompt. `probs` may be null; otherwise it must hold kLangEntries floats.
std::expected<int, DecodeFailure> detect_language(const DecodeSetup& setup, LogitsSource& source,
                                                  int seek, int n_len_org, float* probs) {
  if (!vocab_usable(setup)) return failure(-1, "the vocabulary lacks the special tokens");
  if (seek < 0) return failure(-1, "offset is before the start of the audio");
  if (seek >= n_len_org)
    return failure(-2, "offset " + std::to_string(seek * 10) + "ms is past the end of the audio (" +
                           std::to_string(n_len_org * 10) + "ms)");
  if (auto enc = source.encode(seek); !enc) return failure(-6, "failed to encode: " + enc.error());
  const int32_t sot = setup.vocab.token_sot;
  auto logits = source.decode({&sot, 1}, 0);
  if (!logits) return failure(-7, "failed to decode: " + logits.error());
  if (static_cast<int>(logits->size()) != setup.shape.n_vocab)
    return failure(-7, "failed to decode: logits of the wrong size");

  std::array<float, kLangEntries> l{};
  int best = 0;
  for (int i = 0; i < kLangEntries; ++i) {
    l[i] = (*logits)[sot + 1 + i];
    if (l[i] >= l[best]) best = i;  // ties go to the later entry
  }
  if (probs) {
    double sum = 0.0;
    // Subtracting the best logit keeps each exponential at or below 1, so none overflows.
    for (int i = 0; i < kLangEntries; ++i) sum += std::exp(static_cast<double>(l[i] - l[best]));
    for (int i = 0; i < kLangEntries; ++i)
      probs[i] = static_cast<float>(std::exp(static_cast<double>(l[i] - l[best])) / sum);
  }
  return best;
}

// `prompt_past` is both input and output: it supplies the earlier text and is rewritten after each
// window, so a caller can carry context into its next call.
std::expected<FullResult, DecodeFailure> decode_full(const DecodeSetup& setup,
                                                     const DecodeOptions& opt_in,
                                                     LogitsSource& source, int n_len_org,
                                                     std::mt19937& rng,
                                                     std::vector<int32_t>& prompt_past) {
  if (!vocab_usable(setup)) return failure(-1, "the vocabulary lacks the special tokens");
  const Vocab& v = setup.vocab;
  // A copy, because the detected language and the forced no-timestamps mode are written into it.
  DecodeOptions opt = opt_in;
  FullResult result;

  // Encodes a window once: detection and the first window share frame 0.
  int encoded_seek = -1;
  // Wraps the caller's source to time its calls and to skip encoding a window that is already
  // encoded. Detection and WindowDecoder both go through it.
  struct CountingSource : LogitsSource {
    LogitsSource& inner;
    int& encoded_seek;
    DecodeStats& stats;
    CountingSource(LogitsSource& i, int& e, DecodeStats& s) : inner(i), encoded_seek(e), stats(s) {}
    std::expected<void, std::string> encode(int seek) override {
      if (seek == encoded_seek) return {};
      // Forgotten before the attempt, so that after a failed encode the same window is not taken
      // as ready.
      encoded_seek = -1;
      const auto start = std::chrono::steady_clock::now();
      auto r = inner.encode(seek);
      stats.encode_ms += ms_since(start);
      ++stats.encode_passes;
      if (r) encoded_seek = seek;
      return r;
    }
    std::expected<std::span<const float>, std::string> decode_rows(std::span<const int32_t> t, int n_past,
                                                                  std::span<const int> rows) override {
      const auto start = std::chrono::steady_clock::now();
      auto r = inner.decode_rows(t, n_past, rows);
      stats.decode_ms += ms_since(start);
      return r;
    }
    static double ms_since(std::chrono::steady_clock::time_point t) {
      return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
    }
  } counted(source, encoded_seek, result.stats);

  if (!opt.language_id || opt.detect_language) {
    auto id = detect_language(setup, counted, 0, n_len_org, nullptr);
    if (!id) return failure(-3, "failed to auto-detect language");
    // Detection bypasses WindowDecoder, which counts the other calls, so its one decode is added
    // here.
    ++result.stats.decode_calls;
    if (!opt.language_id) opt.language_id = *id;
    result.lang_id = *id;
    if (opt.detect_language) return result;
  }
  // The id becomes an offset from sot + 1, so one outside the range would put some other token in
  // the prompt.
  if (*opt.language_id < 0 || *opt.language_id >= kLangEntries) return failure(-1, "unknown language");
  result.lang_id = *opt.language_id;

  // First-release distilled models need the no-timestamps prompt.
  if (setup.shape.n_text_layer == 2 && setup.shape.n_vocab != 51866 && !opt.no_timestamps) {
    log_message(LogLevel::Warn, "using first release distilled models - forcing no_timestamps");
    opt.no_timestamps = true;
  }

  const int seek_start = opt.offset_ms / 10;
  // Frames are 10 ms: an offset of 5000 ms and a duration of 2000 ms cover frames 500 to 700.
  // Duration 0 means up to the end.
  const int seek_end = opt.duration_ms == 0 ? n_len_org : seek_start + opt.duration_ms / 10;
  if (seek_end < seek_start + kDeltaMin) {
    log_message(LogLevel::Warn, "input is too short - " + std::to_string((seek_end - seek_start) * 10) +
                                    " ms < 100 ms. consider padding the input audio with silence");
    return result;
  }

  // An English-only vocabulary may leave sot alone here, and then the no-speech row and the
  // sampling row in run() are the same.
  std::vector<int32_t> prompt_init = {v.token_sot};
  if (v.is_multilingual()) {
    prompt_init.push_back(v.token_sot + 1 + *opt.language_id);
    prompt_init.push_back(opt.translate ? v.token_translate : v.token_transcribe);
  }
  if (opt.no_timestamps) prompt_init.push_back(v.token_not);

  const std::vector<float> temperatures = attempt_temperatures(opt.temperature, opt.temperature_inc);
  WindowDecoder decoder(setup, opt, counted, rng, result.stats);

  int seek = seek_start;
  // Each pass advances: a timestamp gives at least 2 frames, and otherwise the step is a full
  // window or the remaining audio.
  while (seek + kDeltaMin < seek_end) {
    if (auto enc = counted.encode(seek); !enc) return failure(-6, "failed to encode: " + enc.error());
    // A short tail decodes better without the earlier text.
    if (seek > seek_start && seek + 500 >= seek_end) prompt_past.clear();

    Attempt best;
    for (size_t it = 0; it < temperatures.size(); ++it) {
      auto attempt = decoder.run(seek, seek_end, temperatures[it], prompt_init, prompt_past);
      if (!attempt) return std::unexpected(attempt.error());
      const bool last = it + 1 == temperatures.size();
      // A low average alone does not cause a retry when silence is likely, since poor text is
      // expected there. The last temperature is accepted whatever its quality.
      if (!last && (attempt->failed || (attempt->avg_logprobs < opt.logprob_thold &&
                                        attempt->no_speech_prob < opt.no_speech_thold))) {
        ++result.stats.fallbacks;
        continue;
      }
      best = std::move(*attempt);
      break;
    }

    // Both signs are required, so confidently decoded text survives a high no-speech probability.
    const bool no_speech =
        best.no_speech_prob > opt.no_speech_thold && best.avg_logprobs < opt.logprob_thold;

    std::vector<int32_t> past;
    // Takes the earlier text from the winning prompt, between token_prev and the fixed start. If a
    // high temperature left that text out, it stays out for the next window too; otherwise it is
    // already cut to the allowed length.
    if (!best.prompt.empty() && best.prompt.front() == v.token_prev)
      past.assign(best.prompt.begin() + 1, best.prompt.end() - prompt_init.size());
    for (int i = 0; i < best.result_len && !no_speech; ++i) past.push_back(best.tokens[i].id);
    prompt_past = std::move(past);

    int seek_delta = best.seek_delta;
    // Runs before seek_delta may be widened below, so a final segment's end time is not stretched
    // by the skip.
    if (!no_speech) emit_segments(setup, opt, best, seek, seek_delta, result.segments);

    // Text closed by a lone timestamp: the rest of the window holds nothing more.
    const auto& kept = best.tokens;
    // A pair of timestamps at the end means that speech goes on, and seek_delta stands. With a
    // lone one at 20.00 s and plenty of audio left, 2000 frames become 3000.
    if (kept.size() > 1 && kept[kept.size() - 2].id < v.token_eot &&
        kept.back().id >= v.token_beg)
      seek_delta = std::min(seek_end - seek, kChunkFrames);
    seek += seek_delta;
  }
  return result;
}

}  // namespace whisper
