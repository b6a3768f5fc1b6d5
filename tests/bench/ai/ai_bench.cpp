/*
 * Times the text handling around a language model, with no real model running: splitting a
 * transcript into chunks, comparing two texts, picking out action items, filling in a prompt, and
 * a run against a fake server. The first three work on generated text, whose size in bytes arrives
 * as the registered Arg through state.range(0). Inputs are built before the timed loop, and
 * results go through DoNotOptimize so that the compiler cannot drop the calls.
 */
#include <benchmark/benchmark.h>

#include "ai/llama.hpp"
#include "common/log.hpp"
#include "fake_llama_server.hpp"
#include "prompts/prompt_manager.hpp"

namespace {

// Log lines go to standard output; keep them out of the figures.
const bool kQuiet = [] {
  for (const char* target : {"app_lib::ai::llama", "app_lib::prompts", "app_lib::models::config"})
    common::logger(target)->set_level(spdlog::level::warn);
  // The value only gives the constant something to hold: initialising it is what runs the lambda,
  // at start-up.
  return true;
}();

// Meeting-like text: sentences with and without action keywords, a few non-ASCII words.
std::string meeting_text(size_t bytes) {
  const char* lines[] = {
      "We talked about the roadmap and the release train for the next quarter.\n",
      "Zoë will handle the invoices by Friday, it is urgent.\n",
      "The weather in Zürich was lovely during the offsite.\n",
      "Action item: assigned to Maria Lopez, due next Monday.\n",
  };
  std::string text;
  // Appends whole lines, so the text can end up to 71 bytes past the request; 0 gives an empty
  // string.
  for (size_t i = 0; text.size() < bytes; ++i) text += lines[i % 4];
  return text;
}

void BM_CreateChunks(benchmark::State& state) {
  const std::string text = meeting_text(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(ai::LlamaProcessor::create_chunks(text, 2000, 200));
  // Uses the real text size, not the Arg, because of that overshoot.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CreateChunks)->Arg(1 << 20);

void BM_GenerateChanges(benchmark::State& state) {
  const std::string input = meeting_text(static_cast<size_t>(state.range(0)));
  std::string output = input;
  // Overwrites offsets 0, 97, 194 and so on, so both texts keep the same length. Some hits split a
  // two-byte letter such as ë, leaving output that is not valid UTF-8 throughout.
  for (size_t i = 0; i < output.size(); i += 97) output[i] = 'X';
  for (auto _ : state) benchmark::DoNotOptimize(ai::LlamaProcessor::generate_changes(input, output));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_GenerateChanges)->Arg(100 << 10);

void BM_ExtractActionItems(benchmark::State& state) {
  const std::string text = meeting_text(static_cast<size_t>(state.range(0)));
  const ai::LlamaProcessor processor;
  for (auto _ : state) benchmark::DoNotOptimize(processor.extract_action_items(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ExtractActionItems)->Arg(1 << 20);

void BM_PromptLookupAndFormat(benchmark::State& state) {
  const std::optional<std::string> model = "Qwen2.5-0.5B-Instruct-Q4_K_M.gguf";
  for (auto _ : state) {
    auto prompt = prompts::PromptManager::get_prompt_for_model("remove_disfluencies", model);
    benchmark::DoNotOptimize(prompt->format({{"transcript", "so um I think we should ship"}}));
  }
}
BENCHMARK(BM_PromptLookupAndFormat);

// One short run: readiness check plus completion over the shared client's kept connection.
void BM_ShortRunAgainstScriptedServer(benchmark::State& state) {
  // Declared before the processor and so destroyed after it; both are set up outside the timing.
  scrivlet_test::FakeLlamaServer server;
  const auto llama = ai::LlamaProcessor::create(server.base_url());
  for (auto _ : state)
    benchmark::DoNotOptimize(llama.process_with_prompt("so um I think we should ship", "remove_disfluencies",
                                                       ai::disfluency_options()));
}
BENCHMARK(BM_ShortRunAgainstScriptedServer)->Unit(benchmark::kMicrosecond);

}  // namespace
