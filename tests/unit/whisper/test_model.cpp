/*
 * Tests Model::load from both sides: good files must give the expected header, special tokens and
 * weights that point into the mapped file, while damaged or non-regular files must give an error.
 * Damaged files are either stored or made by apply_recipe, which edits a copy of a good model's
 * bytes. To survive a bad outcome, load_in_child loads in a forked process and turns the way it
 * ended into a string, of which the tests check the prefix. The test of the message texts loads in
 * the test process itself.
 */
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "test_model_fixtures.hpp"
#include "whisper/model.hpp"
#include "whisper/model_weights.hpp"

namespace whisper {
namespace {

using namespace whisper::testing;
namespace fs = std::filesystem;

TEST(ModelLoad, EveryShippedModelLoadsWithItsHeader) {
  WHISPER_REQUIRE_FIXTURES();
  for (const auto& m : manifest()["models"]) {
    SCOPED_TRACE(m["file"].get<std::string>());
    auto model = Model::load(fixtures_dir() / m["file"].get<std::string>());
    ASSERT_TRUE(model) << model.error();
    const HParams& hp = (*model)->hparams();
    EXPECT_EQ(hp.n_vocab, m["n_vocab"]);
    EXPECT_EQ(hp.n_audio_ctx, m["n_audio_ctx"]);
    EXPECT_EQ(hp.n_audio_state, m["n_audio_state"]);
    EXPECT_EQ(hp.n_audio_head, m["n_audio_head"]);
    EXPECT_EQ(hp.n_text_layer, m["n_text_layer"]);
    EXPECT_EQ(hp.n_mels, m["n_mels"]);
    EXPECT_EQ(hp.ftype, m["ftype_field"]);
    EXPECT_EQ((*model)->type_name(), "unknown");  // 2 encoder layers is no standard size
    EXPECT_EQ((*model)->filter_n_mel(), hp.n_mels);
    EXPECT_GT((*model)->weight_bytes(), 1000000u);
    EXPECT_LT((*model)->weight_bytes(), m["bytes"].get<size_t>());
    // The positional embeddings, the largest single-precision tensors, are read where the file has
    // them, aligned or not; only norms and biases may need copies of their own.
    const ModelWeights& w = (*model)->weights();
    // Both ends of each tensor are checked, so the whole range must lie inside the mapping and not
    // in a separate copy.
    for (const Tensor* pos : {&w.enc_pos, &w.dec_pos}) {
      EXPECT_GE(pos->data, w.mapping.get());
      EXPECT_LE(pos->data + pos->bytes, w.mapping.get() + w.mapped_bytes);
    }
    // A copy of the decoder's positional embedding alone would already reach this bound, so
    // staying below it limits copies to smaller tensors.
    EXPECT_LT(w.copied_bytes, w.dec_pos.bytes);
  }
}

TEST(ModelLoad, SpecialTokensAndVocabularyFollowTheVocabularySize) {
  WHISPER_REQUIRE_FIXTURES();
  struct Case {
    const char* file;
    int32_t eot, sot, translate, transcribe, solm, prev, nosp, no_ts, beg;
    int languages;
    bool multilingual;
    const char* token_50256;
  };
  // The ids follow from the language count. Languages start at sot + 1, so translate is sot + 1 +
  // languages: 50257 + 1 + 99 = 50357 in the first row, 50258 + 1 + 99 = 50358 in the second, and
  // 50258 + 1 + 100 = 50359 in the third. The ids after translate then run on one by one.
  const Case cases[] = {
      {"micro-en-f16.bin", 50256, 50257, 50357, 50358, 50359, 50360, 50361, 50362, 50363, 99, false, "<|endoftext|>"},
      {"micro-f16.bin", 50257, 50258, 50358, 50359, 50360, 50361, 50362, 50363, 50364, 99, true, ""},
      {"micro-v3-f16.bin", 50257, 50258, 50359, 50360, 50361, 50362, 50363, 50364, 50365, 100, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto model = Model::load(fixtures_dir() / "models" / c.file);
    ASSERT_TRUE(model) << model.error();
    const Vocab& v = (*model)->vocab();
    EXPECT_EQ(v.token_eot, c.eot);
    EXPECT_EQ(v.token_sot, c.sot);
    EXPECT_EQ(v.token_translate, c.translate);
    EXPECT_EQ(v.token_transcribe, c.transcribe);
    EXPECT_EQ(v.token_solm, c.solm);
    EXPECT_EQ(v.token_prev, c.prev);
    EXPECT_EQ(v.token_nosp, c.nosp);
    EXPECT_EQ(v.token_not, c.no_ts);
    EXPECT_EQ(v.token_beg, c.beg);
    EXPECT_EQ(v.num_languages(), c.languages);
    EXPECT_EQ(v.is_multilingual(), c.multilingual);
    ASSERT_EQ(v.id_to_token.size(), size_t(v.n_vocab));
    EXPECT_EQ(v.id_to_token[220], " ");
    EXPECT_EQ(v.id_to_token[50256], c.token_50256);
    EXPECT_EQ(v.id_to_token[size_t(v.n_vocab - 1)], "[_TT_1500]");
    EXPECT_EQ(v.id_to_token[size_t(v.token_beg)], "[_BEG_]");
    EXPECT_EQ(v.id_to_token[size_t(v.token_transcribe)], "[_TRANSCRIBE_]");
    if (c.multilingual) {
      EXPECT_EQ(v.id_to_token[size_t(v.token_sot)], "[_SOT_]");
      EXPECT_EQ(v.id_to_token[size_t(v.token_sot + 1)], "[_LANG_en]");
      // The last language sits at sot + languages, for example 50258 + 99 = 50357, one below
      // translate.
      EXPECT_EQ(v.id_to_token[size_t(v.token_sot + v.num_languages())], c.languages == 100 ? "[_LANG_yue]" : "[_LANG_su]");
    }
  }
}

// Loads `path` in a child process under a 1 GiB address-space limit and reports how it ended, so a
// crash, abort, runaway allocation or endless loop shows up as a failure instead of ending the tests.
std::string load_in_child(const fs::path& path) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipefd[0]);
#if !defined(__SANITIZE_ADDRESS__)  // the address sanitizer reserves more than the limit
    // Soft and hard limit are both 1 GiB, so an allocation sized from a corrupt field fails in the
    // child instead of using up the machine's memory.
    rlimit lim{1ull << 30, 1ull << 30};
    setrlimit(RLIMIT_AS, &lim);
#endif
    auto model = Model::load(path);
    const std::string msg = model ? std::string("LOADED") : "ERROR " + model.error();
    (void)!write(pipefd[1], msg.data(), msg.size());
    // Ends the child without running exit handlers or flushing stdio buffers inherited from the
    // parent, so the child never goes on with the test run.
    _exit(0);
  }
  // The parent must drop its own write end, or the read loop below would never see end of file
  // once the child has gone.
  close(pipefd[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int status = 0;
  // waitpid returns 0 while the child still runs. The pipe is read only after the child has ended,
  // so the message must fit in the pipe's buffer; a longer one would block the child until the
  // deadline.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      close(pipefd[0]);
      return "TIMEOUT";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::string out;
  char buf[512];
  for (ssize_t r; (r = read(pipefd[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(r));
  close(pipefd[0]);
  // Death by a signal takes precedence over anything the child wrote before it, so an abort is not
  // mistaken for an orderly error.
  if (WIFSIGNALED(status)) return "SIGNAL " + std::to_string(WTERMSIG(status));
  return out;
}

TEST(ModelLoad, StoredCorruptFilesAreRefused) {
  WHISPER_REQUIRE_FIXTURES();
  for (const auto& f : manifest()["corrupt"]["files"]) {
    const std::string file = f["file"];
    const std::string outcome = load_in_child(fixtures_dir() / file);
    // "LOADED", "TIMEOUT", "SIGNAL n" and an empty string all lack this prefix, so the one check
    // rules out each of them.
    EXPECT_TRUE(outcome.starts_with("ERROR ")) << file << ": " << outcome;
  }
  EXPECT_TRUE(load_in_child(fixtures_dir() / "no-such-model.bin").starts_with("ERROR "));
}

TEST(ModelLoad, OnlyRegularFilesAreRead) {
  // A FIFO (no writer ever comes) or a folder where the model should be is refused at once: opening a
  // FIFO for reading would otherwise wait for a writer forever.
  const fs::path dir = fs::temp_directory_path() / ("whisper-not-regular-" + std::to_string(getpid()));
  fs::create_directories(dir / "folder.bin");
  // The parent only creates the FIFO and never opens it; a child that waited on it would come back
  // as "TIMEOUT".
  ASSERT_EQ(mkfifo((dir / "fifo.bin").c_str(), 0600), 0);
  for (const char* name : {"fifo.bin", "folder.bin"}) {
    const std::string outcome = load_in_child(dir / name);
    EXPECT_TRUE(outcome.starts_with("ERROR ")) << name << ": " << outcome;
    EXPECT_NE(outcome.find("is not a regular file"), std::string::npos) << name << ": " << outcome;
  }
  fs::remove_all(dir);
}

// Applies the operations in order, split at ';', with fields split at white space. Each offset
// counts in the data as the earlier operations left it, and must lie inside it. The function
// returns void because FAIL() needs that.
void apply_recipe(std::vector<uint8_t>& data, const std::string& ops) {
  std::stringstream all(ops);
  for (std::string op; std::getline(all, op, ';');) {
    std::stringstream in(op);
    std::string name;
    in >> name;
    if (name == "truncate") {
      size_t n;
      in >> n;
      data.resize(n);
    } else if (name == "put_i32" || name == "put_u32") {
      size_t off;
      int64_t v;
      in >> off >> v;
      // Reading 64 bits first lets one branch serve both names: -1 and 4294967295 both become the
      // bytes ff ff ff ff.
      const uint32_t u = uint32_t(v);
      std::memcpy(data.data() + off, &u, 4);
    } else if (name == "put_ascii") {
      size_t off;
      std::string text;
      in >> off >> text;
      // Overwrites in place, so the size and any length stored elsewhere stay as they were; the
      // text itself cannot contain white space.
      std::memcpy(data.data() + off, text.data(), text.size());
    } else if (name == "delete") {
      size_t off, len;
      in >> off >> len;
      // Closes the gap, so everything behind it moves down by len bytes.
      data.erase(data.begin() + long(off), data.begin() + long(off + len));
    } else if (name == "append_hex") {
      std::string hex;
      in >> hex;
      // Takes two digits a byte: "0000000000" appends five zero bytes.
      for (size_t i = 0; i + 1 < hex.size(); i += 2) data.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    } else {
      // Leaves only this function; the failure is recorded and the caller carries on.
      FAIL() << "unknown operation " << name;
    }
  }
}

TEST(ModelLoad, EveryCorruptVariantIsRefusedWithAnError) {
  WHISPER_REQUIRE_FIXTURES();
  const auto base = read_bytes(fixtures_dir() / "models/micro-f16.bin");
  // Recipes address bytes by absolute offset, so they fit only this exact file; a regenerated
  // model must fail here first.
  ASSERT_EQ(base.size(), 8247619u);
  std::ifstream recipes(fixtures_dir() / "corrupt/recipes.tsv");
  const fs::path tmp = fs::temp_directory_path() / ("whisper-corrupt-" + std::to_string(getpid()) + ".bin");
  int rows = 0;
  for (std::string line; std::getline(recipes, line);) {
    if (line.empty() || line[0] == '#' || line.starts_with("name\t")) continue;
    std::stringstream cols(line);
    std::string name, ops;
    std::getline(cols, name, '\t');
    std::getline(cols, ops, '\t');
    // Every row starts from the undamaged bytes, so faults do not add up.
    auto data = base;
    apply_recipe(data, ops);
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the child opens it.
    std::ofstream(tmp, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), long(data.size()));
    const std::string outcome = load_in_child(tmp);
    EXPECT_TRUE(outcome.starts_with("ERROR ")) << name << ": " << outcome;
    ++rows;
  }
  fs::remove(tmp);
  // If the recipe file could not be opened, the loop would run zero times and pass; the count
  // catches that and lost rows.
  EXPECT_EQ(rows, 30);
}

TEST(ModelLoad, ErrorsNameTheFault) {
  WHISPER_REQUIRE_FIXTURES();
  const auto base = read_bytes(fixtures_dir() / "models/micro-f16.bin");
  struct Case { const char* ops; const char* needle; };
  // Each recipe plants a single fault, and the needle is the part of the message that names it,
  // such as the bad value 5 or the tensor's name. The text patches replace names byte for byte, so
  // the records behind them stay where they were.
  const Case cases[] = {
      {"put_ascii 0 GGUF", "bad magic"},
      {"put_i32 44 5", "ftype 5"},
      {"put_i32 16 0", "audio head count 0"},
      {"put_i32 28 128", "differs from audio width"},
      {"truncate 575451", "too short for the tensors"},
      {"put_ascii 8136059 decoder.blocks.1.attn.query.bias", "'decoder.blocks.1.attn.query.bias' appears twice"},
      {"put_ascii 8247348 decoder.ln.biaz", "unknown tensor 'decoder.ln.biaz'"},
      {"put_i32 1024329 1", "has type f16, expected f32"},
      {"append_hex 0000000000", "file ends inside the tensor record header"},
  };
  const fs::path tmp = fs::temp_directory_path() / ("whisper-err-" + std::to_string(getpid()) + ".bin");
  for (const Case& c : cases) {
    auto data = base;
    apply_recipe(data, c.ops);
    std::ofstream(tmp, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), long(data.size()));
    auto model = Model::load(tmp);
    ASSERT_FALSE(model) << c.ops;
    EXPECT_NE(model.error().find(c.needle), std::string::npos) << c.ops << " -> " << model.error();
  }
  fs::remove(tmp);
}

}  // namespace
}  // namespace whisper
