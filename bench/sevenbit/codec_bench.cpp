// Block encode and decode of 1 MiB against memcpy of the same 1 MiB in the
// same run. The block functions take 16-bit counts, so the data goes
// through them in chunks of 56000 source bytes (64000 encoded bytes), as a
// sender of large blocks would call them. Encode and Decode are the public
// functions (the widest path the processor has: AVX-512 VBMI, AVX2 or the
// word path); the Avx2 and Scalar variants run the AVX2 path and the
// portable word path. After the runs the program prints the path chosen,
// the CPU placement and each one's throughput as a ratio to memcpy's:
//   encode/memcpy = X (goal: at least 0.85)
//   decode/memcpy = Y (goal: at least 0.85)
//   encode avx2/memcpy = ...
//   encode scalar/memcpy = ...
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/support/ratio_reporter.h"
#include "sevenbit/block_paths.h"
#include "sevenbit/sevenbit.h"

namespace {

// Exactly 1048576 bytes, which is not a multiple of the chunk size: 18 chunks of 56000 cover
// 1008000, and a last one of 40576 follows. Both loops below therefore have to handle a short
// final chunk.
constexpr std::size_t kDataBytes = 1 << 20;
// A multiple of 7, so that each full chunk ends on a whole 7-to-8 group and the encoded chunks can
// be laid end to end. Keep the factor equal to the one in kChunkEncoded: the decoder has to cut
// its input exactly where the encoder ended a chunk.
constexpr std::size_t kChunkSource = 7 * 8000;
// Has to fit the uint16_t capacity and length parameters: 64000 is below 65535, whereas a factor
// of 9000 would give 72000 and wrap.
constexpr std::size_t kChunkEncoded = 8 * 8000;

// The data shared by all the benchmarks. The vectors are sized and zero-filled at construction, so
// no timed loop allocates or is the first to touch their pages.
struct Buffers {
    std::vector<uint8_t> source;
    std::vector<uint8_t> encoded;
    std::vector<uint8_t> decoded;
    std::vector<uint8_t> copy;

    Buffers()
        : source(kDataBytes),
          encoded(getEncodedByteCount(kDataBytes)),
          decoded(kDataBytes),
          copy(kDataBytes) {
        // The fixed seed gives the same bytes on every run, so results can be compared between
        // runs; the cast keeps the low 8 bits of each number.
        std::mt19937 rng(1);
        for (auto& b : source) {
            b = static_cast<uint8_t>(rng());
        }
        // Fills encoded up front, so that a decode benchmark has valid input even when a filter
        // leaves out the encode ones.
        encodeAll();
    }

    void encodeAll() { encodeAll(&encodeBinaryTo7BitArray); }
    void decodeAll() { decodeAll(&decode7BitArrayToBinary); }

    // Takes the block function as a parameter, so every path runs through the same chunking loop.
    // The output offset advances by the count each call returns, not by a fixed 64000, which packs
    // the chunks without gaps.
    template <typename EncodeFunction>
    void encodeAll(EncodeFunction encodeChunk) {
        std::size_t in = 0;
        std::size_t out = 0;
        while (in < source.size()) {
            const std::size_t n = std::min(kChunkSource, source.size() - in);
            out += encodeChunk(source.data() + in, static_cast<uint32_t>(n),
                                           encoded.data() + out,
                                           static_cast<uint16_t>(kChunkEncoded));
            in += n;
        }
    }

    // Walks encoded in steps of 64000, the places where encodeAll() began a new chunk, and appends
    // each result at the offset reached so far.
    template <typename DecodeFunction>
    void decodeAll(DecodeFunction decodeChunk) {
        std::size_t in = 0;
        std::size_t out = 0;
        while (in < encoded.size()) {
            const std::size_t m = std::min(kChunkEncoded, encoded.size() - in);
            out += decodeChunk(encoded.data() + in, static_cast<uint16_t>(m),
                                           decoded.data() + out);
            in += m;
        }
    }
};

// Built on the first call, which the benchmarks make before their timed loops, so the set-up is
// not measured.
Buffers& buffers() {
    static Buffers instance;
    return instance;
}

void Memcpy(benchmark::State& state) {
    auto& b = buffers();
    for (auto _ : state) {
        std::memcpy(b.copy.data(), b.source.data(), kDataBytes);
        // This and the next line make the copy count as observed; without them the compiler could
        // drop a memcpy whose result is not read.
        benchmark::DoNotOptimize(b.copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDataBytes));
}

uint16_t encodeAvx2(const uint8_t* source, uint32_t length, uint8_t* out, uint16_t capacity) {
    return sevenbit_paths::encodeBlock(sevenbit_paths::BlockPath::Vector, source, length, out, capacity);
}

uint16_t decodeAvx2(const uint8_t* encoded, uint16_t length, uint8_t* out) {
    return sevenbit_paths::decodeBlock(sevenbit_paths::BlockPath::Vector, encoded, length, out);
}

uint16_t encodeScalar(const uint8_t* source, uint32_t length, uint8_t* out, uint16_t capacity) {
    return sevenbit_paths::encodeBlock(sevenbit_paths::BlockPath::Scalar, source, length, out, capacity);
}

uint16_t decodeScalar(const uint8_t* encoded, uint16_t length, uint8_t* out) {
    return sevenbit_paths::decodeBlock(sevenbit_paths::BlockPath::Scalar, encoded, length, out);
}

enum class Path { Public, Avx2, Scalar };

// One body for the three variants. The choice is made at compile time, so no path test runs inside
// the timed loop, and a machine without the AVX2 path reports an error for that variant before
// entering the loop.
template <Path P>
void Encode(benchmark::State& state) {
    auto& b = buffers();
    if (P == Path::Avx2 && !sevenbit_paths::hasVectorPath()) return state.SkipWithError("no AVX2 path");
    for (auto _ : state) {
        if constexpr (P == Path::Scalar) b.encodeAll(&encodeScalar);
        else if constexpr (P == Path::Avx2) b.encodeAll(&encodeAvx2);
        else b.encodeAll();
        benchmark::DoNotOptimize(b.encoded.data());
        benchmark::ClobberMemory();
    }
    // Counts source bytes, not the larger encoded size, so that the throughput is comparable with
    // Memcpy and Decode.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDataBytes));
}

template <Path P>
void Decode(benchmark::State& state) {
    auto& b = buffers();
    if (P == Path::Avx2 && !sevenbit_paths::hasVectorPath()) return state.SkipWithError("no AVX2 path");
    for (auto _ : state) {
        if constexpr (P == Path::Scalar) b.decodeAll(&decodeScalar);
        else if constexpr (P == Path::Avx2) b.decodeAll(&decodeAvx2);
        else b.decodeAll();
        benchmark::DoNotOptimize(b.decoded.data());
        benchmark::ClobberMemory();
    }
    // Runs after the loop and so costs no measured time. It also covers the encoders: encoded
    // holds what the last encode left there, and in the registration order below each Decode
    // variant follows the Encode of the same path.
    if (b.decoded != b.source) {
        state.SkipWithError("decoded data differs from the source");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDataBytes));
}

BENCHMARK(Memcpy);
// The names given here are the keys main() looks up in the reporter, so a renamed benchmark has to
// be renamed there too.
BENCHMARK(Encode<Path::Public>)->Name("Encode");
BENCHMARK(Decode<Path::Public>)->Name("Decode");
BENCHMARK(Encode<Path::Avx2>)->Name("EncodeAvx2");
BENCHMARK(Decode<Path::Avx2>)->Name("DecodeAvx2");
BENCHMARK(Encode<Path::Scalar>)->Name("EncodeScalar");
BENCHMARK(Decode<Path::Scalar>)->Name("DecodeScalar");


}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Initialize() has already taken out the flags it knows, so whatever is left is a mistyped
    // option and ends the program before anything runs.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchsupport::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    using benchsupport::Goal;
    const sevenbit_paths::BlockPath widest = sevenbit_paths::widestPath();
    std::printf("public functions' path: %s\n", widest == sevenbit_paths::BlockPath::Vbmi     ? "AVX-512 VBMI"
                                                 : widest == sevenbit_paths::BlockPath::Vector ? "AVX2"
                                                                                              : "word");
    benchsupport::printPlacement();
    // Both handle the same number of source bytes, so the throughput ratio is memcpy's time over
    // the codec's: 85 µs against 100 µs gives 0.85, just meeting the goal.
    benchsupport::printRatio("encode/memcpy", reporter.seconds("Memcpy"), reporter.seconds("Encode"), Goal::AtLeast, 0.85);
    benchsupport::printRatio("decode/memcpy", reporter.seconds("Memcpy"), reporter.seconds("Decode"), Goal::AtLeast, 0.85);
    benchsupport::printRatio("encode avx2/memcpy", reporter.seconds("Memcpy"), reporter.seconds("EncodeAvx2"));
    benchsupport::printRatio("decode avx2/memcpy", reporter.seconds("Memcpy"), reporter.seconds("DecodeAvx2"));
    benchsupport::printRatio("encode scalar/memcpy", reporter.seconds("Memcpy"), reporter.seconds("EncodeScalar"));
    benchsupport::printRatio("decode scalar/memcpy", reporter.seconds("Memcpy"), reporter.seconds("DecodeScalar"));
    return 0;
}
