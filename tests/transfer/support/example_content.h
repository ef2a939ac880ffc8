// Content directories of each file type for round trips, written as plain
// text, and the comparison of a sent directory with the fetched one.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transfer/content/description_reader.h"
#include "tests/transfer/support/content_dir.h"

namespace transfertest {

struct ExampleContent {
  int sounds = 0, elements = 0, waveforms = 0, samples = 0;
};

// Writes a directory for a transfer of type under number: the top-level
// item (or the project) with samples and waveforms, and for a project
// elements and sounds too. itemUuid names the top-level item.
inline ExampleContent writeExampleContent(const fs::path& dir, int type, int number, const std::string& itemUuid) {
  ExampleContent c;
  writeText(dir / "sample0.xml", sampleXml(5, 1, 100));
  writeFile(dir / "sample0.bin", pattern(100, 21));
  writeText(dir / "waveform0.xml", waveformXml(5));
  writeFile(dir / "waveform0.bin", pattern(132, 22));
  c.samples = 1;
  c.waveforms = 1;
  switch (type) {
    case 0:
      writeText(dir / "sample1.xml", sampleXml(9000, 2, 3000));
      writeFile(dir / "sample1.bin", pattern(3000, 23));
      writeText(dir / "waveform1.xml", waveformXml(9000, 1, 1));
      writeFile(dir / "waveform1.bin", pattern(132, 24));
      writeText(dir / "element0.xml", elementXml(3));
      writeFile(dir / "element0.bin", pattern(512, 25));
      writeText(dir / "sound0.xml", soundXml(10, itemUuid));
      writeFile(dir / "sound0.bin", pattern(1792, 26));
      writeText(dir / "sound1.xml", soundXml(11, itemUuid, "second sound", ""));
      writeFile(dir / "sound1.bin", pattern(1792, 27));
      writeText(dir / "project.xml", projectXml(itemUuid));
      writeFile(dir / "project.bin", pattern(1101825, 28));
      c = {2, 1, 2, 2};
      break;
    case 1:
      writeText(dir / "sound.xml", soundXml(number, itemUuid));
      writeFile(dir / "sound.bin", pattern(1792, 31));
      c.sounds = 1;
      break;
    case 2:
      writeText(dir / "element.xml",
                describe("ElementData", {{"ContentNumber", std::to_string(number)},
                                         {"UUID", itemUuid},
                                         {"Order", "77"},
                                         {"Tag1", "element"},
                                         {"Tag2", "tag"},
                                         {"SubCategory", "12"},
                                         {"Commercial", "true"},
                                         {"Favorite", "true"}}));
      writeFile(dir / "element.bin", pattern(512, 32));
      c.elements = 1;
      break;
    case 3:
      // The top-level waveform is the transfer's one waveform.
      fs::remove(dir / "waveform0.xml");
      fs::remove(dir / "waveform0.bin");
      writeText(dir / "waveform.xml",
                describe("WaveformData", {{"ContentNumber", std::to_string(number)},
                                          {"UUID", itemUuid},
                                          {"Order", "8"},
                                          {"Tag1", "w"},
                                          {"Tag2", "f"},
                                          {"MainCategory", "7"},
                                          {"SubCategory", "8"},
                                          {"Commercial", "false"}}));
      writeFile(dir / "waveform.bin", pattern(132, 33));
      break;
  }
  return c;
}

// The fetched directory holds the same files: data byte for byte, and
// descriptions with the same fields in the same order and the same values,
// except where the protocol changes them: waveform numbers below 8192 come
// back as addressed (8192 added), and a project carries the UUID it was
// fetched under.
inline void expectSameContent(const fs::path& sent, const fs::path& fetched, const std::string& projectUuid) {
  EXPECT_GE(listTree(sent).size(), 4u);
  EXPECT_EQ(listTree(sent), listTree(fetched));
  for (const std::string& name : listTree(sent)) {
    SCOPED_TRACE(name);
    if (name.ends_with(".bin")) {
      EXPECT_TRUE(readFile(sent / name) == readFile(fetched / name));
      continue;
    }
    auto a = carrow::readDescriptionFile((sent / name).string());
    auto b = carrow::readDescriptionFile((fetched / name).string());
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->rootName, b->rootName);
    ASSERT_EQ(a->children.size(), b->children.size());
    for (size_t i = 0; i < a->children.size(); ++i) {
      const auto& x = a->children[i];
      const auto& y = b->children[i];
      EXPECT_EQ(x.name, y.name);
      std::string expected = x.text;
      const bool addressed = (name.starts_with("waveform") && x.name == "ContentNumber") ||
                             (name.starts_with("sample") && x.name == "WaveformNumber");
      if (addressed && std::stoi(x.text) < 8192) expected = std::to_string(std::stoi(x.text) + 8192);
      if (name == "project.xml" && x.name == "UUID") expected = projectUuid;
      EXPECT_EQ(expected, y.text) << x.name;
    }
  }
}

}  // namespace transfertest
