// Throughput of the radio transliteration that every transmission and telnet write goes through,
// next to a bare NFKC normalisation of the same text by utf8proc (the first of its steps).
#include "azkbbs/common.hpp"

#include <benchmark/benchmark.h>
#include <utf8proc.h>

#include <cstdlib>

#include <string>

namespace {

// Appends whole paragraphs until the text holds at least `size` bytes, so it may overshoot by less
// than one paragraph but never cuts a UTF-8 character in half. The paragraph must not be empty, or
// the loop would not end.
std::string repeated(const std::string& paragraph, size_t size) {
    std::string text;
    while (text.size() < size) text += paragraph;
    return text;
}

constexpr size_t SIZE = 300 * 1024;

const std::string MIXED = repeated(
    "NC0001 de QX0SOP: meteo per domani, 21°C e vento 15 km/h. La città è già pronta; "
    "l'“assemblea” è alle 20:30 – portate ½ kg di caffè… Привет, Жук! ЩУКА и Ёлка в СССР. "
    "天气很好，明天见。 Ångström, naïve façade, Straße, Øre, łódź. 5 € → ok\r\n",
    SIZE);

const std::string ASCII = repeated(
    "NC0001 de QX0SOP: weather for tomorrow, 21 C and wind 15 km/h. Messages: 3 new, 1 urgent.\r\n"
    "[L]ist [R]ead [W]rite [B]oard [Q]uit >\r\n",
    SIZE);

void run(benchmark::State& state, const std::string& text) {
    for (auto _ : state) benchmark::DoNotOptimize(azk::per_la_radio(text));
    // Counts input bytes by the text's real length, not SIZE, and not the output's, which may
    // differ; the rates here and in nfkc() thus compare directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void nfkc(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        // This call reads up to the first NUL, so the text must contain none, or the byte count
        // below would be too high.
        utf8proc_uint8_t* out = utf8proc_NFKC(reinterpret_cast<const utf8proc_uint8_t*>(text.c_str()));
        benchmark::DoNotOptimize(out);
        // The result is malloc'd and owned by the caller; freeing it in the loop keeps memory flat
        // and is part of the measured time.
        std::free(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_PerLaRadioMixed(benchmark::State& state) { run(state, MIXED); }
void BM_PerLaRadioAscii(benchmark::State& state) { run(state, ASCII); }
void BM_Utf8procNfkcMixed(benchmark::State& state) { nfkc(state, MIXED); }
void BM_Utf8procNfkcAscii(benchmark::State& state) { nfkc(state, ASCII); }

BENCHMARK(BM_PerLaRadioMixed);
BENCHMARK(BM_Utf8procNfkcMixed);
BENCHMARK(BM_PerLaRadioAscii);
BENCHMARK(BM_Utf8procNfkcAscii);

}  // namespace

BENCHMARK_MAIN();
