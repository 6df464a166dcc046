// Base64url: a portable table-driven path and an AVX2 path, chosen once at run time.
#include "keys/base64url.h"

#include <array>
#include <cstring>

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define VORELIN_BASE64_X86 1
#include <immintrin.h>
#endif

namespace vorelin::base64url {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Any table entry at or above this marks a character outside the alphabet (the value needs only 24 bits).
constexpr std::uint32_t outside_mark = 0x01000000;

// One table per position in a group of four, each holding the character's six bits already shifted into
// place, so a group decodes with four loads, three ORs and one range check.
struct DecodeTables {
    std::array<std::uint32_t, 256> t[4];
};

constexpr DecodeTables make_decode_tables() {
    DecodeTables d{};
    for (int pos = 0; pos < 4; ++pos) {
        for (auto& e : d.t[pos]) e = outside_mark;
        for (std::uint32_t v = 0; v < 64; ++v) {
            d.t[pos][static_cast<unsigned char>(alphabet[v])] = v << (18 - 6 * pos);
        }
    }
    return d;
}

constexpr DecodeTables decode_tables = make_decode_tables();

// Six bits of a character, or outside_mark.
std::uint32_t sextet(char c) {
    return decode_tables.t[3][static_cast<unsigned char>(c)];
}

}  // namespace

namespace detail {

void encode_scalar(const std::uint8_t* in, std::size_t n, char* out) {
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3, out += 4) {
        const std::uint32_t v = std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8 | in[i + 2];
        out[0] = alphabet[v >> 18];
        out[1] = alphabet[(v >> 12) & 63];
        out[2] = alphabet[(v >> 6) & 63];
        out[3] = alphabet[v & 63];
    }
    const std::size_t rest = n - i;
    if (rest == 1) {
        const std::uint32_t v = std::uint32_t{in[i]} << 16;
        out[0] = alphabet[v >> 18];
        out[1] = alphabet[(v >> 12) & 63];
        out[2] = '=';
        out[3] = '=';
    } else if (rest == 2) {
        const std::uint32_t v = std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8;
        out[0] = alphabet[v >> 18];
        out[1] = alphabet[(v >> 12) & 63];
        out[2] = alphabet[(v >> 6) & 63];
        out[3] = '=';
    }
}

bool decode_groups_scalar(const char* in, std::size_t n, std::uint8_t* out) {
    std::uint32_t bad = 0;
    for (std::size_t i = 0; i < n; i += 4, out += 3) {
        const std::uint32_t v = decode_tables.t[0][static_cast<unsigned char>(in[i])] |
                                decode_tables.t[1][static_cast<unsigned char>(in[i + 1])] |
                                decode_tables.t[2][static_cast<unsigned char>(in[i + 2])] |
                                decode_tables.t[3][static_cast<unsigned char>(in[i + 3])];
        bad |= v;
        out[0] = static_cast<std::uint8_t>(v >> 16);
        out[1] = static_cast<std::uint8_t>(v >> 8);
        out[2] = static_cast<std::uint8_t>(v);
    }
    return bad < outside_mark;
}

#ifdef VORELIN_BASE64_X86

bool have_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}

namespace {

// 24 bytes (12 per lane, at the start of each lane) to 32 six-bit values, one per byte.
__attribute__((target("avx2"))) inline __m256i split_sextets(__m256i in) {
    const __m256i shuffled =
        _mm256_shuffle_epi8(in, _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                                 1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10));
    // Each 32-bit word now holds bytes b1 b0 b2 b1; two multiplies move the four fields into their bytes.
    const __m256i t0 = _mm256_and_si256(shuffled, _mm256_set1_epi32(0x0fc0fc00));
    const __m256i t1 = _mm256_mulhi_epu16(t0, _mm256_set1_epi32(0x04000040));
    const __m256i t2 = _mm256_and_si256(shuffled, _mm256_set1_epi32(0x003f03f0));
    const __m256i t3 = _mm256_mullo_epi16(t2, _mm256_set1_epi32(0x01000010));
    return _mm256_or_si256(t1, t3);
}

// Six-bit values to characters: an offset picked by range (A-Z, a-z, 0-9, '-', '_').
__attribute__((target("avx2"))) inline __m256i sextets_to_chars(__m256i v) {
    const __m256i offsets =
        _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -17, 32, 0, 0,  //
                         65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -17, 32, 0, 0);
    __m256i index = _mm256_subs_epu8(v, _mm256_set1_epi8(51));
    index = _mm256_sub_epi8(index, _mm256_cmpgt_epi8(v, _mm256_set1_epi8(25)));
    return _mm256_add_epi8(v, _mm256_shuffle_epi8(offsets, index));
}

// Characters to six-bit values; `bad` collects nonzero bytes for characters outside the alphabet.
__attribute__((target("avx2"))) inline __m256i chars_to_sextets(__m256i c, __m256i& bad) {
    // A character is refused when the class of its high nibble is among the classes its low nibble is
    // invalid in (high nibbles 0, 1 and 8-F form a class that every low nibble is invalid in).
    const __m256i lut_lo = _mm256_setr_epi8(
        0x0B, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x07, 0x37, 0x37, 0x35, 0x37, 0x27,  //
        0x0B, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x07, 0x37, 0x37, 0x35, 0x37, 0x27);
    const __m256i lut_hi = _mm256_setr_epi8(
        0x01, 0x01, 0x02, 0x04, 0x08, 0x10, 0x08, 0x20, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,  //
        0x01, 0x01, 0x02, 0x04, 0x08, 0x10, 0x08, 0x20, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01);
    const __m256i roll = _mm256_setr_epi8(0, 0, 17, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                          0, 0, 17, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi32(c, 4), nibble);
    const __m256i lo = _mm256_and_si256(c, nibble);
    bad = _mm256_or_si256(bad,
                          _mm256_and_si256(_mm256_shuffle_epi8(lut_lo, lo), _mm256_shuffle_epi8(lut_hi, hi)));
    // '_' shares its high nibble with 'P'-'Z' but maps 33 higher.
    const __m256i underscore =
        _mm256_and_si256(_mm256_cmpeq_epi8(c, _mm256_set1_epi8('_')), _mm256_set1_epi8(33));
    return _mm256_add_epi8(_mm256_add_epi8(c, _mm256_shuffle_epi8(roll, hi)), underscore);
}

// 32 six-bit values to 24 bytes at the start of the register.
__attribute__((target("avx2"))) inline __m256i join_sextets(__m256i v) {
    const __m256i pairs = _mm256_maddubs_epi16(v, _mm256_set1_epi32(0x01400140));
    const __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i bytes = _mm256_shuffle_epi8(
        words, _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
    return _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7));
}

}  // namespace

__attribute__((target("avx2"))) void encode_avx2(const std::uint8_t* in, std::size_t n, char* out) {
    std::size_t i = 0;
    // Each step reads 28 bytes (two overlapping 16-byte loads) and consumes 24; two steps at a time give the
    // processor independent work.
    for (; i + 52 <= n; i += 48, out += 64) {
        const __m256i a = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(in + i + 12),
                                              reinterpret_cast<const __m128i*>(in + i));
        const __m256i b = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(in + i + 36),
                                              reinterpret_cast<const __m128i*>(in + i + 24));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), sextets_to_chars(split_sextets(a)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), sextets_to_chars(split_sextets(b)));
    }
    for (; i + 28 <= n; i += 24, out += 32) {
        const __m256i block = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(in + i + 12),
                                                  reinterpret_cast<const __m128i*>(in + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), sextets_to_chars(split_sextets(block)));
    }
    encode_scalar(in + i, n - i, out);
}

__attribute__((target("avx2"))) bool decode_groups_avx2(const char* in, std::size_t n, std::uint8_t* out) {
    std::size_t i = 0;
    __m256i bad = _mm256_setzero_si256();
    // Each step stores 32 bytes of which 24 count; keeping 12 characters in reserve keeps the 8 extra bytes
    // inside the output.
    for (; i + 76 <= n; i += 64, out += 48) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i + 32));
        const __m256i va = join_sextets(chars_to_sextets(a, bad));
        const __m256i vb = join_sextets(chars_to_sextets(b, bad));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), va);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 24), vb);
    }
    for (; i + 44 <= n; i += 32, out += 24) {
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), join_sextets(chars_to_sextets(c, bad)));
    }
    return _mm256_testz_si256(bad, bad) && decode_groups_scalar(in + i, n - i, out);
}

#else

bool have_avx2() {
    return false;
}
void encode_avx2(const std::uint8_t* in, std::size_t n, char* out) {
    encode_scalar(in, n, out);
}
bool decode_groups_avx2(const char* in, std::size_t n, std::uint8_t* out) {
    return decode_groups_scalar(in, n, out);
}

#endif

}  // namespace detail

void encode(const std::uint8_t* in, std::size_t n, char* out) {
    if (n >= 64 && detail::have_avx2()) {
        detail::encode_avx2(in, n, out);
    } else {
        detail::encode_scalar(in, n, out);
    }
}

bool decode_groups(const char* in, std::size_t n, std::uint8_t* out) {
    if (n >= 64 && detail::have_avx2()) return detail::decode_groups_avx2(in, n, out);
    return detail::decode_groups_scalar(in, n, out);
}

std::size_t alphabet_prefix(const char* in, std::size_t n) {
    std::size_t i = 0;
    while (i < n && sextet(in[i]) < outside_mark) ++i;
    return i;
}

std::optional<std::size_t> decoded_size(std::string_view text) {
    const std::size_t len = text.size();
    if (len % 4 != 0) return std::nullopt;
    if (len == 0) return 0;
    std::size_t pads = 0;
    if (text[len - 1] == '=') pads = text[len - 2] == '=' ? 2 : 1;
    if (pads == 2 && text[len - 3] == '=') return std::nullopt;
    return len / 4 * 3 - pads;
}

bool decode(std::string_view text, std::uint8_t* out) {
    const auto size = decoded_size(text);
    if (!size) return false;
    const std::size_t len = text.size();
    if (len == 0) return true;
    const std::size_t pads = len / 4 * 3 - *size;
    if (pads == 0) return decode_groups(text.data(), len, out);
    if (!decode_groups(text.data(), len - 4, out)) return false;
    out += (len - 4) / 4 * 3;
    const char* last = text.data() + len - 4;
    const std::uint32_t v0 = sextet(last[0]);
    const std::uint32_t v1 = sextet(last[1]);
    if ((v0 | v1) >= outside_mark) return false;
    out[0] = static_cast<std::uint8_t>(v0 << 2 | v1 >> 4);
    if (pads == 2) return (v1 & 0x0F) == 0;
    const std::uint32_t v2 = sextet(last[2]);
    if (v2 >= outside_mark) return false;
    out[1] = static_cast<std::uint8_t>((v1 & 0x0F) << 4 | v2 >> 2);
    return (v2 & 0x03) == 0;
}

}  // namespace vorelin::base64url
