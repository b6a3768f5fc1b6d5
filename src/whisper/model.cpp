/*
 * Loads a ggml model file into an immutable, shared Model. The file is memory-mapped and read in
 * order: header and mel filters, vocabulary, then tensor records. The header decides which tensors
 * must exist, with their shapes and types, and each record is matched against that table. Tensor
 * data stays in the mapping, apart from float arrays at unsuitable addresses, which are copied
 * into one aligned block. The weights therefore keep the mapping alive, and a failure at any step
 * returns an error text instead of a partly filled model.
 */
#include "whisper/model.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <span>
#include <unordered_map>

#include "whisper/languages.hpp"
#include "whisper/model_weights.hpp"

namespace whisper {

using kernels::WeightType;

namespace {

constexpr uint32_t kMagic = 0x67676d6c;  // "ggml"
constexpr int kFilterBins = 201;         // 400-point FFT: bins 0..200
// Every copied tensor starts on a multiple of this many bytes.
constexpr size_t kAlign = 64;

// Caps on header fields that keep every size computation far inside 64-bit range; the real limits
// come from the file itself (each tensor must be present in full).
constexpr int32_t kMaxWidth = 1 << 16;
constexpr int32_t kMaxLayers = 1024;
constexpr int32_t kMaxCtx = 1 << 16;
constexpr int32_t kMaxMels = 1024;
constexpr int32_t kMaxNameLen = 256;

using Error = std::unexpected<std::string>;

// Reads the mapped file front to back; every read is checked against the file's size, so a short
// or lying file ends in an error and never touches memory past the mapping.
class FileReader {
 public:
  // Holds a view and owns nothing, so the mapping must outlive the reader and every pointer that
  // take returns.
  explicit FileReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  uint64_t pos() const { return pos_; }
  // Cannot wrap below zero, because take is the only place that moves pos_ and it stops at the
  // end.
  uint64_t remaining() const { return bytes_.size() - pos_; }
  bool at_end() const { return pos_ == bytes_.size(); }

  // A failed read leaves both the destination and the position as they were.
  bool read(void* dst, uint64_t n) {
    const uint8_t* src = take(n);
    if (!src) return false;
    // With zero bytes the pointers may be null, which memcpy does not allow.
    if (n > 0) std::memcpy(dst, src, size_t(n));
    return true;
  }
  // Copies the bytes in the machine's own order, so numbers in the file must match it; the copy
  // also allows a field to sit at any address.
  bool read_i32(int32_t& v) { return read(&v, 4); }
  // The next n bytes in place, or null when fewer are left.
  const uint8_t* take(uint64_t n) {
    // Compares n with what is left instead of adding it to pos_, since that sum could overflow for
    // a huge n.
    if (n > remaining()) return nullptr;
    const uint8_t* p = bytes_.data() + pos_;
    pos_ += n;
    return p;
  }

 private:
  std::span<const uint8_t> bytes_;
  uint64_t pos_ = 0;
};

// Closes the descriptor on every return from map_file, success included; a mapping remains valid
// after its descriptor is closed.
struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

// Maps the whole file read-only. Opened without blocking and refused unless it is a regular file, so
// a FIFO or a device where the model should be cannot hold up the caller.
std::expected<std::shared_ptr<const uint8_t>, std::string> map_file(const std::filesystem::path& path,
                                                                   uint64_t& size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Error("failed to open model file '" + path.string() + "': " + std::strerror(errno));
  FdCloser closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return Error("failed to read model file '" + path.string() + "': " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return Error("model file '" + path.string() + "' is not a regular file");
  size = uint64_t(st.st_size);
  // mmap rejects a zero length, so an empty file gives a null pointer with size 0. read_header
  // then reports it as ending inside the file header.
  if (size == 0) return std::shared_ptr<const uint8_t>();
  void* p = ::mmap(nullptr, size_t(size), PROT_READ, MAP_PRIVATE, fd, 0);
  if (p == MAP_FAILED)
    return Error("failed to map model file '" + path.string() + "': " + std::strerror(errno));
  // Start reading ahead a file that is not in the page cache yet; the encoder walks it front to back.
  ::madvise(p, size_t(size), MADV_WILLNEED);
  // The deleter keeps its own copy of the length, because munmap needs it and the shared pointer
  // does not store it.
  const size_t length = size_t(size);
  return std::shared_ptr<const uint8_t>(static_cast<const uint8_t*>(p),
                                        [length](const uint8_t* q) { ::munmap(const_cast<uint8_t*>(q), length); });
}

std::string truncated(const FileReader& r, const char* what) {
  // A failed take does not advance, so the offset shown is where the unsuccessful read began.
  return "file ends inside the " + std::string(what) + " (offset " + std::to_string(r.pos()) + ")";
}

void derive_special_tokens(Vocab& v) {
  // These starting values are adjusted below only for multilingual vocabularies.
  v.token_eot = 50256;
  v.token_sot = 50257;
  v.token_translate = 50357;
  v.token_transcribe = 50358;
  v.token_solm = 50359;
  v.token_prev = 50360;
  v.token_nosp = 50361;
  v.token_not = 50362;
  v.token_beg = 50363;
  if (v.is_multilingual()) {
    // The tokens after the language block move with its size. With 99 languages dt is 1: start of
    // transcript is 50258, languages fill 50259 to 50357, and translate lands on 50358.
    const int dt = v.num_languages() - 98;
    ++v.token_eot;
    ++v.token_sot;
    v.token_translate += dt;
    v.token_transcribe += dt;
    v.token_solm += dt;
    v.token_prev += dt;
    v.token_nosp += dt;
    v.token_not += dt;
    v.token_beg += dt;
  }
}

std::string placeholder_name(const Vocab& v, int32_t id) {
  // Ids above token_beg are numbered by their distance from it, so the first one after it becomes
  // "[_TT_1]".
  if (id > v.token_beg) return "[_TT_" + std::to_string(id - v.token_beg) + "]";
  if (id == v.token_eot) return "[_EOT_]";
  if (id == v.token_sot) return "[_SOT_]";
  if (id == v.token_translate) return "[_TRANSLATE_]";
  if (id == v.token_transcribe) return "[_TRANSCRIBE_]";
  if (id == v.token_solm) return "[_SOLM_]";
  if (id == v.token_prev) return "[_PREV_]";
  if (id == v.token_nosp) return "[_NOSP_]";
  if (id == v.token_not) return "[_NOT_]";
  if (id == v.token_beg) return "[_BEG_]";
  // The id directly after token_sot is language 0, so it is named "[_LANG_en]".
  if (id > v.token_sot && id <= v.token_sot + v.num_languages())
    return "[_LANG_" + std::string(lang_str(id - v.token_sot - 1)) + "]";
  return "[_extra_token_" + std::to_string(id) + "]";
}

// Returns a message for the first bad field, or nothing when all pass. The order matters: later
// checks divide by or compare against fields that earlier ones have bounded.
std::optional<std::string> check_hparams(const HParams& hp) {
  auto in = [](int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; };
  if (hp.n_vocab < 51864 || hp.n_vocab > 51866)
    return "unsupported vocabulary size " + std::to_string(hp.n_vocab);
  if (!in(hp.n_audio_ctx, 1, kMaxCtx)) return "bad audio context " + std::to_string(hp.n_audio_ctx);
  if (!in(hp.n_text_ctx, 1, kMaxCtx)) return "bad text context " + std::to_string(hp.n_text_ctx);
  if (!in(hp.n_audio_state, 1, kMaxWidth)) return "bad audio width " + std::to_string(hp.n_audio_state);
  if (hp.n_text_state != hp.n_audio_state)
    return "text width " + std::to_string(hp.n_text_state) + " differs from audio width " +
           std::to_string(hp.n_audio_state);
  // The range test comes first and short-circuits, so a head count of zero never reaches the
  // remainder.
  if (!in(hp.n_audio_head, 1, hp.n_audio_state) || hp.n_audio_state % hp.n_audio_head != 0)
    return "audio head count " + std::to_string(hp.n_audio_head) + " does not divide width " +
           std::to_string(hp.n_audio_state);
  if (!in(hp.n_text_head, 1, hp.n_text_state) || hp.n_text_state % hp.n_text_head != 0)
    return "text head count " + std::to_string(hp.n_text_head) + " does not divide width " +
           std::to_string(hp.n_text_state);
  if (!in(hp.n_audio_layer, 1, kMaxLayers)) return "bad audio layer count " + std::to_string(hp.n_audio_layer);
  if (!in(hp.n_text_layer, 1, kMaxLayers)) return "bad text layer count " + std::to_string(hp.n_text_layer);
  if (!in(hp.n_mels, 1, kMaxMels)) return "bad mel band count " + std::to_string(hp.n_mels);
  // Only the remainder modulo 1000 selects the weight type, so 2007 is treated like 7. Negative
  // values are refused first because their remainder would be negative too.
  if (hp.ftype < 0 || !kernels::weight_type_for_ftype(hp.ftype % 1000))
    return "unsupported weight type (ftype " + std::to_string(hp.ftype) + ")";
  // Dereferencing is valid because the check above has already returned for types without a match.
  const WeightType wtype = *kernels::weight_type_for_ftype(hp.ftype % 1000);
  if (kernels::is_quantized(wtype) && hp.n_audio_state % 32 != 0)
    return "width " + std::to_string(hp.n_audio_state) + " is not a whole number of quantisation blocks";
  return std::nullopt;
}

// How the engine reads a tensor: single-precision ones read as float arrays need a 4-byte boundary;
// those read a row at a time through add_unaligned_row do not.
enum class Access { Arrays, Rows };

// What one tensor must look like, and where its description goes. The slot points into
// ModelWeights, so that object must not move or resize its layers while the table is in use.
struct Expected {
  Tensor* slot;
  std::array<int64_t, 4> ne;
  WeightType type;
  Access access;
  bool seen = false;
};

// Looks up expected tensors by name. The map stores indices because entries_ may reallocate as it
// grows; pointers from find are stable only once the last add is done.
class TensorTable {
 public:
  void add(const std::string& name, Tensor& slot, std::array<int64_t, 4> ne, WeightType type,
           Access access = Access::Arrays) {
    // The index is taken before the push, when the current size is still the position the new
    // entry will get.
    index_.emplace(name, entries_.size());
    entries_.push_back({&slot, ne, type, access});
  }
  Expected* find(const std::string& name) {
    auto it = index_.find(name);
    return it == index_.end() ? nullptr : &entries_[it->second];
  }
  std::vector<Expected>& entries() { return entries_; }
  const std::string* name_of(const Expected& e) const {
    // Scans the whole map by address, so the argument must be an element of entries_ itself, not a
    // copy. It is called only to word an error.
    for (const auto& [name, i] : index_)
      if (&entries_[i] == &e) return &name;
    return nullptr;
  }

 private:
  std::unordered_map<std::string, size_t> index_;
  std::vector<Expected> entries_;
};

void add_attention(TensorTable& t, const std::string& p, const std::string& ln, AttentionWeights& a,
                   int64_t n, WeightType wtype) {
  t.add(p + ln + ".weight", a.ln_w, {n, 1, 1, 1}, WeightType::F32);
  t.add(p + ln + ".bias", a.ln_b, {n, 1, 1, 1}, WeightType::F32);
  // The norm's name also selects the attention prefix, so one function registers both
  // self-attention and cross-attention.
  const std::string attn = p + (ln == "cross_attn_ln" ? "cross_attn." : "attn.");
  t.add(attn + "query.weight", a.q_w, {n, n, 1, 1}, wtype);
  t.add(attn + "query.bias", a.q_b, {n, 1, 1, 1}, WeightType::F32);
  // The key projection has no bias entry; a file that contains one is refused as having an unknown
  // tensor.
  t.add(attn + "key.weight", a.k_w, {n, n, 1, 1}, wtype);
  t.add(attn + "value.weight", a.v_w, {n, n, 1, 1}, wtype);
  t.add(attn + "value.bias", a.v_b, {n, 1, 1, 1}, WeightType::F32);
  t.add(attn + "out.weight", a.o_w, {n, n, 1, 1}, wtype);
  t.add(attn + "out.bias", a.o_b, {n, 1, 1, 1}, WeightType::F32);
}

// A template because encoder and decoder layers are different types that share these member names.
template <class Layer>
void add_mlp(TensorTable& t, const std::string& p, Layer& l, int64_t n, WeightType wtype) {
  t.add(p + "mlp_ln.weight", l.mlp_ln_w, {n, 1, 1, 1}, WeightType::F32);
  t.add(p + "mlp_ln.bias", l.mlp_ln_b, {n, 1, 1, 1}, WeightType::F32);
  // The row length comes first in a shape: this matrix has 4n rows of n values, and mlp.2 has n
  // rows of 4n.
  t.add(p + "mlp.0.weight", l.mlp0_w, {n, 4 * n, 1, 1}, wtype);
  t.add(p + "mlp.0.bias", l.mlp0_b, {4 * n, 1, 1, 1}, WeightType::F32);
  t.add(p + "mlp.2.weight", l.mlp2_w, {4 * n, n, 1, 1}, wtype);
  t.add(p + "mlp.2.bias", l.mlp2_b, {n, 1, 1, 1}, WeightType::F32);
}

void build_table(TensorTable& t, ModelWeights& w, const HParams& hp) {
  const int64_t n = hp.n_audio_state;
  const WeightType wt = w.wtype;
  // Convolution rows are only 3 values long and cannot fill a quantisation block, so a quantised
  // model keeps these weights as halves.
  const WeightType conv = wt == WeightType::F32 ? WeightType::F32 : WeightType::F16;
  const WeightType f32 = WeightType::F32;
  // Both vectors get their final size before any slot address is taken, since a later resize would
  // leave the table with dangling pointers.
  w.encoder.resize(size_t(hp.n_audio_layer));
  w.decoder.resize(size_t(hp.n_text_layer));

  t.add("encoder.positional_embedding", w.enc_pos, {n, hp.n_audio_ctx, 1, 1}, f32, Access::Rows);
  t.add("encoder.conv1.weight", w.conv1_w, {3, hp.n_mels, n, 1}, conv);
  // The bias has one value per row, and the shape comparison is exact, so {n, 1} would not match
  // this tensor.
  t.add("encoder.conv1.bias", w.conv1_b, {1, n, 1, 1}, f32);
  t.add("encoder.conv2.weight", w.conv2_w, {3, n, n, 1}, conv);
  t.add("encoder.conv2.bias", w.conv2_b, {1, n, 1, 1}, f32);
  t.add("encoder.ln_post.weight", w.enc_ln_w, {n, 1, 1, 1}, f32);
  t.add("encoder.ln_post.bias", w.enc_ln_b, {n, 1, 1, 1}, f32);
  t.add("decoder.positional_embedding", w.dec_pos, {n, hp.n_text_ctx, 1, 1}, f32, Access::Rows);
  t.add("decoder.token_embedding.weight", w.tok_emb, {n, hp.n_vocab, 1, 1}, wt);
  t.add("decoder.ln.weight", w.dec_ln_w, {n, 1, 1, 1}, f32);
  t.add("decoder.ln.bias", w.dec_ln_b, {n, 1, 1, 1}, f32);
  for (size_t i = 0; i < w.encoder.size(); ++i) {
    const std::string p = "encoder.blocks." + std::to_string(i) + ".";
    add_attention(t, p, "attn_ln", w.encoder[i].attn, n, wt);
    add_mlp(t, p, w.encoder[i], n, wt);
  }
  for (size_t i = 0; i < w.decoder.size(); ++i) {
    const std::string p = "decoder.blocks." + std::to_string(i) + ".";
    add_attention(t, p, "attn_ln", w.decoder[i].attn, n, wt);
    add_attention(t, p, "cross_attn_ln", w.decoder[i].cross, n, wt);
    add_mlp(t, p, w.decoder[i], n, wt);
  }
}

uint64_t tensor_bytes(const Expected& e) {
  // Sizes one row in the tensor's own type, then multiplies by the number of rows in the other
  // three dimensions. The header caps keep the product in range.
  return kernels::row_bytes(e.type, e.ne[0]) * uint64_t(e.ne[1] * e.ne[2] * e.ne[3]);
}

std::string dims_text(const int64_t* ne, int n) {
  std::string s = "(";
  for (int i = 0; i < n; ++i) s += (i ? ", " : "") + std::to_string(ne[i]);
  return s + ")";
}

}  // namespace

// Fills a Model in three steps that must run in this order: the vocabulary needs n_vocab from the
// header, and the tensor table needs the complete set of hyperparameters.
class ModelLoader {
 public:
  static std::expected<std::shared_ptr<const Model>, std::string> load(const std::filesystem::path& path);

 private:
  static std::expected<void, std::string> read_header(FileReader& r, Model& m);
  static std::expected<void, std::string> read_vocab(FileReader& r, Model& m);
  static std::expected<void, std::string> read_tensors(FileReader& r, Model& m);
};

std::expected<void, std::string> ModelLoader::read_header(FileReader& r, Model& m) {
  uint32_t magic = 0;
  if (!r.read(&magic, 4)) return Error(truncated(r, "file header"));
  if (magic != kMagic) return Error("not a ggml model file (bad magic)");
  HParams& hp = m.hparams_;
  // This list is the field order in the file: eleven 4-byte values after the magic, so the mel
  // filter header starts at byte 48. Reordering it would assign values to the wrong fields.
  for (int32_t* field : {&hp.n_vocab, &hp.n_audio_ctx, &hp.n_audio_state, &hp.n_audio_head,
                         &hp.n_audio_layer, &hp.n_text_ctx, &hp.n_text_state, &hp.n_text_head,
                         &hp.n_text_layer, &hp.n_mels, &hp.ftype})
    if (!r.read_i32(*field)) return Error(truncated(r, "hyperparameters"));
  // Runs before anything is sized from these fields.
  if (auto bad = check_hparams(hp)) return Error(*bad);

  int32_t n_mel = 0, n_fft = 0;
  if (!r.read_i32(n_mel) || !r.read_i32(n_fft)) return Error(truncated(r, "mel filter header"));
  if (n_mel != hp.n_mels)
    return Error("mel filter block has " + std::to_string(n_mel) + " bands, the header says " +
                 std::to_string(hp.n_mels));
  // The spectrogram code reads 201 bins from every filter row, so no other width can be accepted.
  if (n_fft != kFilterBins) return Error("mel filter block has " + std::to_string(n_fft) + " bins, expected 201");
  const uint64_t filter_bytes = uint64_t(n_mel) * uint64_t(n_fft) * sizeof(float);
  // Checked before the resize, so a truncated file causes no allocation for the filters.
  if (filter_bytes > r.remaining()) return Error(truncated(r, "mel filter block"));
  m.filters_.resize(size_t(n_mel) * size_t(n_fft));
  if (!r.read(m.filters_.data(), filter_bytes)) return Error(truncated(r, "mel filter block"));
  m.filter_n_mel_ = n_mel;
  m.filter_n_fft_ = n_fft;
  return {};
}

std::expected<void, std::string> ModelLoader::read_vocab(FileReader& r, Model& m) {
  Vocab& v = m.vocab_;
  v.n_vocab = m.hparams_.n_vocab;
  derive_special_tokens(v);
  int32_t count = 0;
  if (!r.read_i32(count)) return Error(truncated(r, "vocabulary"));
  // Fewer tokens than n_vocab is normal; the remaining ids receive placeholder names below.
  if (count < 0 || count > v.n_vocab)
    return Error("vocabulary holds " + std::to_string(count) + " tokens, more than n_vocab " +
                 std::to_string(v.n_vocab) + " or negative");
  v.id_to_token.reserve(size_t(v.n_vocab));
  for (int32_t i = 0; i < count; ++i) {
    uint32_t len = 0;
    if (!r.read(&len, 4)) return Error(truncated(r, "vocabulary"));
    // Rejects an impossible length before a string of that size is allocated.
    if (len > r.remaining()) return Error(truncated(r, "vocabulary"));
    if (v.id_to_token.bytes() + len > UINT32_MAX) return Error("vocabulary larger than 4 GiB");
    std::string word(len, '\0');
    if (!r.read(word.data(), len)) return Error(truncated(r, "vocabulary"));
    v.id_to_token.push_back(word);
  }
  // Tokens are appended in id order, so the position is the id. If a multilingual file stores
  // 50257 tokens, the first name added here is "[_EOT_]" for id 50257.
  for (int32_t id = count; id < v.n_vocab; ++id) v.id_to_token.push_back(placeholder_name(v, id));
  v.id_to_token.shrink_to_fit();
  return {};
}

std::expected<void, std::string> ModelLoader::read_tensors(FileReader& r, Model& m) {
  auto weights = std::make_unique<ModelWeights>();
  // Has a value here because check_hparams accepted the same ftype.
  weights->wtype = *kernels::weight_type_for_ftype(m.hparams_.ftype % 1000);
  TensorTable table;
  build_table(table, *weights, m.hparams_);

  // Every tensor must be present in full: a file too short for them is refused before any is read.
  uint64_t data = 0;
  for (const Expected& e : table.entries()) data += tensor_bytes(e);
  // Record headers are not included in the sum, so passing this test does not prove the file
  // complete; each read below is still checked.
  if (data > r.remaining())
    return Error("file is too short for the tensors its header describes (" + std::to_string(data) +
                 " bytes of weights, " + std::to_string(r.remaining()) + " left)");
  weights->data_bytes = data;
  // Shapes and sizes come from the table, not the file. The records only have to agree with them
  // and supply the data address.
  for (Expected& e : table.entries()) {
    e.slot->type = e.type;
    std::copy(e.ne.begin(), e.ne.end(), e.slot->ne);
    e.slot->bytes = tensor_bytes(e);
  }
  std::vector<Expected*> misaligned;  // single-precision tensors to copy once all are found

  size_t loaded = 0;
  // Records run to the last byte with no count in front, so stray bytes at the end are parsed as
  // another record and normally cause an error.
  while (!r.at_end()) {
    int32_t n_dims = 0, name_len = 0, ttype = 0;
    if (!r.read_i32(n_dims) || !r.read_i32(name_len) || !r.read_i32(ttype))
      return Error(truncated(r, "tensor record header"));
    // Bounds the writes to ne below. The message subtracts 12 because three 4-byte fields have
    // just been read, which gives the start of the record.
    if (n_dims < 0 || n_dims > 4)
      return Error("tensor record with " + std::to_string(n_dims) + " dimensions at offset " +
                   std::to_string(r.pos() - 12));
    if (name_len <= 0 || name_len > kMaxNameLen)
      return Error("tensor record with a name of " + std::to_string(name_len) + " bytes at offset " +
                   std::to_string(r.pos() - 12));
    // Dimensions the record leaves out count as 1, so a one-dimensional {n} matches an expected
    // {n, 1, 1, 1}.
    int64_t ne[4] = {1, 1, 1, 1};
    for (int d = 0; d < n_dims; ++d) {
      int32_t v = 0;
      if (!r.read_i32(v)) return Error(truncated(r, "tensor record header"));
      ne[d] = v;
    }
    std::string name(size_t(name_len), '\0');
    if (!r.read(name.data(), uint64_t(name_len))) return Error(truncated(r, "tensor record header"));
    // The pointer stays valid through the loop and in the misaligned list because the table no
    // longer grows.
    Expected* e = table.find(name);
    if (!e) return Error("unknown tensor '" + name + "' in model file");
    // Without this, a repeated tensor would raise the loaded count and could hide a missing one.
    if (e->seen) return Error("tensor '" + name + "' appears twice in model file");
    for (int d = 0; d < 4; ++d)
      if (ne[d] != e->ne[d])
        return Error("tensor '" + name + "' has shape " + dims_text(ne, std::max(n_dims, 1)) +
                     ", expected " + dims_text(e->ne.data(), 4));
    // Types must match exactly, since nothing is converted while loading.
    if (ttype != int32_t(e->type)) {
      // Checks that the number is a known type before asking for its name; otherwise the bare
      // number is printed.
      const auto traits = kernels::type_traits(ttype);
      return Error("tensor '" + name + "' has type " +
                   (traits ? std::string(kernels::type_name(WeightType(ttype))) : std::to_string(ttype)) +
                   ", expected " + std::string(kernels::type_name(e->type)));
    }
    // Takes the expected size, which also moves the reader to the next record.
    const uint8_t* in_file = r.take(e->slot->bytes);
    if (!in_file) return Error(truncated(r, ("data of tensor '" + name + "'").c_str()));
    e->slot->data = in_file;
    if (e->type == WeightType::F32 && e->access == Access::Arrays &&
        reinterpret_cast<uintptr_t>(in_file) % alignof(float) != 0)
      misaligned.push_back(e);
    e->seen = true;
    ++loaded;
  }
  // Unknown and repeated names have been refused, so equal counts mean that every entry was seen.
  // The loop below only finds a name for the message.
  if (loaded != table.entries().size()) {
    for (const Expected& e : table.entries())
      if (!e.seen) return Error("tensor '" + *table.name_of(e) + "' is missing from model file");
  }
  uint64_t copied = 0;
  // Rounds each size up to a multiple of 64: 100 bytes take 128, while 1536 stay 1536. The total
  // is then also a multiple of the alignment, as aligned_alloc requires.
  for (const Expected* e : misaligned) copied += (e->slot->bytes + kAlign - 1) / kAlign * kAlign;
  if (copied > 0) {
    auto* block = static_cast<uint8_t*>(std::aligned_alloc(kAlign, copied));
    if (!block) return Error("out of memory for " + std::to_string(copied) + " bytes of weights");
    // Hands ownership to the weights at once; block is then only a cursor that walks through the
    // allocation.
    weights->copies.reset(block);
    weights->copied_bytes = copied;
    for (Expected* e : misaligned) {
      std::memcpy(block, e->slot->data, e->slot->bytes);
      // Points the slot at the copy, leaving the mapped file unchanged.
      e->slot->data = block;
      // Advances by the same rounded size that was added up above, so the copies exactly fill the
      // block and each starts aligned.
      block += (e->slot->bytes + kAlign - 1) / kAlign * kAlign;
    }
  }
  // The model receives its weights only after every tensor is in place.
  m.weights_ = std::move(weights);
  return {};
}

std::expected<std::shared_ptr<const Model>, std::string> ModelLoader::load(
    const std::filesystem::path& path) {
  uint64_t size = 0;
  auto mapping = map_file(path, size);
  if (!mapping) return Error(mapping.error());
  // The view uses the raw pointer, while the local mapping keeps the bytes alive during the three
  // steps.
  FileReader r(std::span<const uint8_t>(mapping->get(), size_t(size)));
  try {
    auto model = std::make_shared<Model>();
    auto step = read_header(r, *model);
    // Each step runs only if the one before it succeeded, so the first error is the one reported.
    if (step) step = read_vocab(r, *model);
    if (step) step = read_tensors(r, *model);
    if (!step) return Error("invalid model file '" + path.string() + "': " + step.error());
    // Moving the shared pointer does not move the mapped bytes, so tensor addresses stay valid. On
    // the error returns the local mapping is released instead.
    model->weights_->mapping = std::move(*mapping);
    model->weights_->mapped_bytes = size_t(size);
    return std::shared_ptr<const Model>(std::move(model));
  } catch (const std::exception& e) {  // memory: every size is bounded by the file's, but the file may be big
    return Error("failed to load model file '" + path.string() + "': " + e.what());
  }
}

Model::Model() = default;
Model::~Model() = default;

std::expected<std::shared_ptr<const Model>, std::string> Model::load(const std::filesystem::path& path) {
  return ModelLoader::load(path);
}

std::string_view Model::type_name() const {
  // Goes by the encoder's layer count alone; a different decoder depth or width does not change
  // the name.
  switch (hparams_.n_audio_layer) {
    case 4: return "tiny";
    case 6: return "base";
    case 12: return "small";
    case 24: return "medium";
    case 32: return "large";
    default: return "unknown";
  }
}

// Counts the tensor data the header calls for, without the extra memory used by aligned copies.
size_t Model::weight_bytes() const { return weights_ ? weights_->data_bytes : 0; }

}  // namespace whisper
