/*
 * Checks the path from description structs to XML text and files and back, and the UUID helpers
 * beside it. Structs go through serializeDescription or writeDescription; text comes back through
 * parseDescription as a root name and a list of children, from which the typed descriptions are
 * filled by name. The writing tests pin the exact text and its cleaning, the reading tests pin how
 * lenient the field conversions are and which documents are refused. The last parsing tests run
 * many documents in one thread, because what a thread keeps between parses must not change a
 * result.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "tests/transfer/content/temp_dir.h"
#include "transfer/content/description_reader.h"
#include "transfer/content/description_writer.h"
#include "transfer/content/descriptions.h"
#include "transfer/content/uuid.h"

namespace carrow {
namespace {

using contenttest::TempDirTest;

// Names in document order, so a comparison also checks the order of the elements. Text that does
// not parse gives an empty list, which then fails the caller's comparison.
std::vector<std::string> childNames(const std::string& xml) {
  const Result<DescriptionFields> fields = parseDescription(xml);
  std::vector<std::string> names;
  if (!fields) return names;
  for (const DescriptionChild& child : fields->children) names.push_back(child.name);
  return names;
}

// An empty string stands for a failed parse, as no root element can have an empty name.
std::string rootNameOf(const std::string& xml) {
  const Result<DescriptionFields> fields = parseDescription(xml);
  return fields ? fields->rootName : std::string();
}

SoundDescription someSound() {
  // The order is 2^28 - 1, the largest 28-bit number. The tags hold the characters XML must escape
  // and some multi-byte UTF-8, and the two flags differ so that swapping them would show.
  return {133, "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", 268435455, "Kick & <Snare>", "日本語 tag", true, false};
}

ProjectDescription someProject() {
  ProjectDescription project;
  project.uuid = "00000000-0000-4000-8000-000000000001";
  project.order = 7;
  project.tag1 = "Song";
  project.tag2 = "";
  project.commercial = true;
  // Each slot gets its own number (parts 100 to 110, elements 16383 down to 16376), so a shifted
  // or swapped slot breaks the comparison.
  for (int k = 0; k < kProjectPartCount; ++k) project.partSoundNumbers[k] = 100 + k;
  for (int k = 0; k < kProjectElementCount; ++k) project.elementSampleNumbers[k] = 16383 - k;
  return project;
}

class DescriptionFiles : public TempDirTest {};

TEST_F(DescriptionFiles, EachKindRoundTripsThroughItsFile) {
  const SoundDescription sound = someSound();
  // Neither "aa" nor the empty UUID below is a valid identifier: writer and reader carry the text
  // as it is and leave checking it to others. The negative order must survive too.
  const ElementDescription element{5, "aa", -3, "x", "y", 77, false, true};
  // The spaces around the second tag must come back, so text may not be trimmed on either side.
  const WaveformDescription waveform{8197, "", 12, "wave", " spaced  ", 3, 4, true};
  const SampleDescription sample{8197, 42, 2624};
  const ProjectDescription project = someProject();

  ASSERT_TRUE(writeDescription(path("sound.xml"), sound));
  ASSERT_TRUE(writeDescription(path("element0.xml"), element));
  ASSERT_TRUE(writeDescription(path("waveform0.xml"), waveform));
  ASSERT_TRUE(writeDescription(path("sample0.xml"), sample));
  ASSERT_TRUE(writeDescription(path("project.xml"), project));

  EXPECT_EQ(readSoundDescription(path("sound.xml")).value(), sound);
  EXPECT_EQ(readElementDescription(path("element0.xml")).value(), element);
  EXPECT_EQ(readWaveformDescription(path("waveform0.xml")).value(), waveform);
  EXPECT_EQ(readSampleDescription(path("sample0.xml")).value(), sample);
  EXPECT_EQ(readProjectDescription(path("project.xml")).value(), project);
  // The exact listing also shows that writing leaves no other file behind in the directory.
  EXPECT_EQ(entries(), (std::vector<std::string>{"element0.xml", "project.xml", "sample0.xml", "sound.xml",
                                                 "waveform0.xml"}));
}

// Default structs are enough here: an empty UUID or tag still gets its element, so the list of
// children does not depend on the values.
TEST(DescriptionWriting, RootAndChildrenInTheFixedOrderOfEachKind) {
  EXPECT_EQ(rootNameOf(serializeDescription(SoundDescription{}).value()), "SoundData");
  EXPECT_EQ(childNames(serializeDescription(SoundDescription{}).value()),
            (std::vector<std::string>{"ContentNumber", "UUID", "Order", "Tag1", "Tag2", "Commercial", "Favorite"}));
  EXPECT_EQ(rootNameOf(serializeDescription(ElementDescription{}).value()), "ElementData");
  EXPECT_EQ(childNames(serializeDescription(ElementDescription{}).value()),
            (std::vector<std::string>{"ContentNumber", "UUID", "Order", "Tag1", "Tag2", "SubCategory", "Commercial",
                                      "Favorite"}));
  EXPECT_EQ(rootNameOf(serializeDescription(WaveformDescription{}).value()), "WaveformData");
  EXPECT_EQ(childNames(serializeDescription(WaveformDescription{}).value()),
            (std::vector<std::string>{"ContentNumber", "UUID", "Order", "Tag1", "Tag2", "MainCategory",
                                      "SubCategory", "Commercial"}));
  EXPECT_EQ(rootNameOf(serializeDescription(SampleDescription{}).value()), "SampleData");
  EXPECT_EQ(childNames(serializeDescription(SampleDescription{}).value()),
            (std::vector<std::string>{"WaveformNumber", "KeybankNumber", "DataSize"}));

  std::vector<std::string> project = {"UUID", "Order", "Tag1", "Tag2", "Commercial"};
  // Part numbers are padded to two digits, while the element numbers below are not. With the five
  // common fields this makes 5 + 11 + 8 = 24 children.
  for (const char* part : {"01", "02", "03", "04", "05", "06", "07", "08", "09", "10", "11"}) {
    project.push_back(std::string("Part") + part + "SoundNumber");
  }
  for (int k = 1; k <= 8; ++k) project.push_back("Element" + std::to_string(k) + "SampleNumber");
  EXPECT_EQ(rootNameOf(serializeDescription(ProjectDescription{}).value()), "ProjectData");
  EXPECT_EQ(childNames(serializeDescription(ProjectDescription{}).value()), project);
}

TEST(DescriptionWriting, DeclarationEncodingAndFormatting) {
  const SampleDescription sample{8197, 42, 2624};
  EXPECT_EQ(serializeDescription(sample).value(),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<SampleData>\n"
            "  <WaveformNumber>8197</WaveformNumber>\n"
            "  <KeybankNumber>42</KeybankNumber>\n"
            "  <DataSize>2624</DataSize>\n"
            "</SampleData>\n");
  // Booleans as words, text escaped, non-ASCII kept as UTF-8.
  const std::string sound = serializeDescription(someSound()).value();
  // The search includes both tags, so a value under the wrong name does not pass.
  EXPECT_NE(sound.find("<Commercial>true</Commercial>"), std::string::npos) << sound;
  EXPECT_NE(sound.find("<Favorite>false</Favorite>"), std::string::npos) << sound;
  EXPECT_NE(sound.find("<Tag1>Kick &amp; &lt;Snare&gt;</Tag1>"), std::string::npos) << sound;
  EXPECT_NE(sound.find("<Tag2>日本語 tag</Tag2>"), std::string::npos) << sound;
}

// The text written directly is byte for byte what libxml2 writes for the
// same document, for every kind and for texts that need escaping,
// cleaning or nothing at all.
TEST(DescriptionWriting, DirectTextMatchesTheDocumentsSerialisation) {
  // Among the harder entries are a four-byte character, bytes that are not UTF-8, an encoded
  // surrogate, and U+FFFE, which XML does not allow. The entry with a NUL inside is built with its
  // length, 7, since a plain literal would end at the NUL.
  const std::vector<std::string> texts = {"",
                                          "plain",
                                          "Kick & <Snare> > 1",
                                          "quotes \" and ' stay",
                                          "]]> and &amp; again",
                                          "line\nfeed\ttab\rreturn\r\n",
                                          "日本語 tag \xF0\x9F\x8E\xB9",
                                          std::string("ab\xFF\xC3\x01\x00z", 7),
                                          "\xED\xA0\x80\xEF\xBF\xBE",
                                          "  leading and trailing  "};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    // The same text goes into the UUID and both tags, so the three must be escaped and cleaned
    // alike; the numbers cover the ends of the 32-bit range.
    const SoundDescription sound{-1, text, INT32_MIN, text, text, true, false};
    const ElementDescription element{{INT32_MAX, text, 0, text, ""}, 127, false, true};
    const WaveformDescription waveform{{8197, "", -7, "", text}, 3, 0, true};
    ProjectDescription project = someProject();
    project.uuid = text;
    project.tag2 = text;
    // Index 10 is the last part slot; a negative value checks the sign in the directly written
    // number.
    project.partSoundNumbers[10] = -16384;
    EXPECT_EQ(serializeDescription(sound).value(), serializeDescriptionAsDocument(sound).value());
    EXPECT_EQ(serializeDescription(element).value(), serializeDescriptionAsDocument(element).value());
    EXPECT_EQ(serializeDescription(waveform).value(), serializeDescriptionAsDocument(waveform).value());
    EXPECT_EQ(serializeDescription(project).value(), serializeDescriptionAsDocument(project).value());
  }
  // A sample has no text fields, so it needs no turn in the loop over texts, only its number
  // extremes.
  for (const SampleDescription& sample : {SampleDescription{}, SampleDescription{8197, 42, 2624},
                                          SampleDescription{-1, INT32_MIN, INT32_MAX}}) {
    EXPECT_EQ(serializeDescription(sample).value(), serializeDescriptionAsDocument(sample).value());
  }
}

TEST(DescriptionWriting, ReceivedTextThatIsNotCleanUtf8StillGivesAWellFormedFile) {
  SoundDescription sound;
  // FF can never occur in UTF-8 and C3 lacks its second byte: each becomes one U+FFFD (EF BF BD).
  // The control characters 01 and 00 are dropped, and z stays. The explicit lengths keep the NUL
  // in the string.
  sound.tag1 = std::string("ab\xFF\xC3", 4) + std::string("\x01\x00z", 3);
  sound.tag2 = "\xED\xA0\x80";  // an encoded surrogate
  const Result<std::string> xml = serializeDescription(sound);
  ASSERT_TRUE(xml);
  // Parsing the result again is the proof of well-formedness; the cleaned text must come back
  // unchanged.
  const Result<DescriptionFields> fields = parseDescription(xml.value());
  ASSERT_TRUE(fields) << fields.message();
  EXPECT_EQ(fields->text("Tag1"), "ab\xEF\xBF\xBD\xEF\xBF\xBDz");
  // The surrogate's three bytes are replaced one by one, giving three replacement characters, not
  // one.
  EXPECT_EQ(fields->text("Tag2"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

// A name may not start with a digit or hold markup. Adding the element returns nothing to check
// here; the failure shows when serialize() is called, so callers must test its result.
TEST(DescriptionWriting, InvalidElementNameIsReportedNotWritten) {
  DescriptionBuilder builder("Root");
  builder.addElementOfInteger(1, "1bad name");
  EXPECT_FALSE(builder.serialize());
  DescriptionBuilder badRoot("<x>");
  EXPECT_FALSE(badRoot.serialize());
}

TEST(DescriptionReading, AnotherRootNameReadsTheSame) {
  const std::string written = serializeDescription(someSound()).value();
  std::string renamed = written;
  // 11 and 12 are the lengths of the two tags. Reading goes by the names of the children, so the
  // root can be called anything and the struct still comes out equal.
  renamed.replace(renamed.find("<SoundData>"), 11, "<Anything>");
  renamed.replace(renamed.find("</SoundData>"), 12, "</Anything>");
  const Result<DescriptionFields> fields = parseDescription(renamed);
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->rootName, "Anything");
  EXPECT_EQ(soundDescriptionFrom(fields.value()), someSound());
}

TEST(DescriptionReading, BooleanTexts) {
  struct Case {
    const char* text;
    bool expected;
  };
  // In these cases the first character after leading white space decides: t, y (either case) or a
  // digit from 1 to 9 is true. So "9" is true, but "-1" starts with a minus and is false, as are
  // empty and unknown texts.
  const Case cases[] = {{"true", true},  {"false", false}, {"", false},   {"  TRUE", true}, {"yes", true},
                        {"Y", true},     {"1", true},      {"9", true},   {"0", false},     {"no", false},
                        {"-1", false},   {"\n t", true},   {"x", false}};
  for (const Case& c : cases) {
    const std::string xml = std::string("<S><Commercial>") + c.text + "</Commercial></S>";
    const Result<DescriptionFields> fields = parseDescription(xml);
    ASSERT_TRUE(fields) << c.text;
    EXPECT_EQ(fields->boolean("Commercial"), c.expected) << '"' << c.text << '"';
  }
  // A self-closing element reads like an empty one.
  const Result<DescriptionFields> selfClosing = parseDescription("<S><Favorite/></S>");
  ASSERT_TRUE(selfClosing);
  EXPECT_FALSE(selfClosing->boolean("Favorite"));
}

TEST(DescriptionReading, IntegerTexts) {
  struct Case {
    const char* text;
    int32_t expected;
  };
  // Leading white space and one sign are accepted, then digits up to the first other character:
  // "12abc" gives 12 and "0x10" gives 0. Without a digit right after the sign the result is 0, as
  // for "- 3". Values beyond 32 bits stop at the nearest limit and do not wrap.
  const Case cases[] = {{"42", 42},           {"  -7", -7},           {"+5", 5},           {"12abc", 12},
                        {"abc", 0},           {"", 0},                {"\n  300\n", 300}, {"- 3", 0},
                        {"99999999999", INT_MAX}, {"-99999999999", INT_MIN}, {"0x10", 0},     {"2147483647", INT_MAX}};
  for (const Case& c : cases) EXPECT_EQ(parseDescriptionInteger(c.text), c.expected) << '"' << c.text << '"';
}

TEST(DescriptionReading, LastOccurrenceWinsAndMissingNamesReadEmpty) {
  // Order and Tag1 appear twice, and Unknown matches no field of a sound and is passed over.
  const Result<DescriptionFields> fields = parseDescription(
      "<?xml version=\"1.0\"?>\n<SoundData>\n  <Order>1</Order>\n  <Unknown>5</Unknown>\n"
      "  <Order>2</Order>\n  <Tag1>first</Tag1><Tag1>second</Tag1>\n</SoundData>");
  ASSERT_TRUE(fields);
  const SoundDescription sound = soundDescriptionFrom(fields.value());
  EXPECT_EQ(sound.order, 2);
  EXPECT_EQ(sound.tag1, "second");
  // ContentNumber, UUID and Commercial are absent from the document, and absence is no error: they
  // read as 0, empty and false.
  EXPECT_EQ(sound.contentNumber, 0);
  EXPECT_EQ(sound.uuid, "");
  EXPECT_FALSE(sound.commercial);
  // The earlier occurrence stays reachable by firstText. Both lookups return pointers, null for a
  // name that is not there, so test before dereferencing.
  EXPECT_EQ(*fields->firstText("Order"), "1");
  EXPECT_EQ(fields->lastText("Missing"), nullptr);
}

TEST(DescriptionReading, CdataIsMergedIntoTextAndBlankNodesAreDropped) {
  const Result<DescriptionFields> fields = parseDescription(
      "<S>\n\n   <Tag1>a<![CDATA[<b>&]]>c</Tag1>\n  <!-- note -->\n  <Tag2>   </Tag2><Order> 3 </Order></S>");
  ASSERT_TRUE(fields);
  // The comment and the white space between elements do not count as children. Blank text inside
  // an element does stay, as Tag2 shows.
  ASSERT_EQ(fields->children.size(), 3u);
  // The CDATA part joins the text around it, with its markup characters taken literally.
  EXPECT_EQ(fields->text("Tag1"), "a<b>&c");
  EXPECT_EQ(fields->text("Tag2"), "   ");
  EXPECT_EQ(fields->integer("Order"), 3);
}

TEST(DescriptionReading, OtherEncodingsAreReadAsUtf8) {
  const std::string latin1 = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><S><Tag1>caf\xE9</Tag1></S>";
  const Result<DescriptionFields> fields = parseDescription(latin1);
  ASSERT_TRUE(fields) << fields.message();
  // The one Latin-1 byte E9 becomes the two bytes C3 A9, so code behind the parser sees UTF-8
  // whatever the file declares.
  EXPECT_EQ(fields->text("Tag1"), "caf\xC3\xA9");
}

TEST(DescriptionReading, MalformedDocumentsGiveAClearError) {
  // Each fails for its own reason: no content, no markup, a wrong end tag, two roots, no root, a
  // control character raw and as a reference, and bytes that are not UTF-8.
  const char* documents[] = {
      "",
      "not xml at all",
      "<S><Tag1>open</S>",
      "<S></S><T></T>",
      "<?xml version=\"1.0\"?>",
      "<S><Tag1>\x01</Tag1></S>",
      "<S><Tag1>&#1;</Tag1></S>",
      "<S>\xFF\xFE</S>",
  };
  for (const char* document : documents) {
    const Result<DescriptionFields> fields = parseDescription(document);
    EXPECT_FALSE(fields) << document;
    if (!fields) {
      EXPECT_FALSE(fields.message().empty());
    }
  }
  // The message carries the line, so whoever edits a file by hand can find the spot.
  EXPECT_NE(parseDescription("<S><Tag1>open</S>").message().find("line 1"), std::string::npos);
}

TEST(DescriptionReading, OversizedDocumentsAreRefused) {
  std::string huge = "<S><Tag1>";
  // The tags add 20 bytes, so the document is just over the limit. It is otherwise well formed,
  // and the message must name the size as the reason.
  huge.append(kMaxDescriptionSize, 'a');
  huge += "</Tag1></S>";
  const Result<DescriptionFields> fields = parseDescription(huge);
  ASSERT_FALSE(fields);
  EXPECT_NE(fields.message().find("larger"), std::string::npos);
}

TEST_F(DescriptionFiles, MissingUnreadableOrMalformedFilesGiveAClearError) {
  const Result<SoundDescription> missing = readSoundDescription(path("sound.xml"));
  ASSERT_FALSE(missing);
  // The system's error number is passed on, so a caller can tell a file that is absent from one
  // that is broken.
  EXPECT_EQ(missing.errorNumber(), ENOENT);
  EXPECT_NE(missing.message().find("sound.xml"), std::string::npos);

  // The root is never closed. The message must name both the file and the kind of failure, since
  // the parser alone knows only the text.
  writeText("sound0.xml", "<SoundData><Order>1</Order>");
  const Result<SoundDescription> malformed = readSoundDescription(path("sound0.xml"));
  ASSERT_FALSE(malformed);
  EXPECT_NE(malformed.message().find("sound0.xml"), std::string::npos);
  EXPECT_NE(malformed.message().find("malformed XML"), std::string::npos);

  // A directory stands where the file should be: the path exists, yet reading it must end in an
  // error.
  std::filesystem::create_directory(path("sample0.xml"));
  EXPECT_FALSE(readSampleDescription(path("sample0.xml")));

  std::string big(kMaxDescriptionSize + 1, ' ');
  writeText("project.xml", "<P>" + big + "</P>");
  EXPECT_FALSE(readProjectDescription(path("project.xml")));
}

TEST_F(DescriptionFiles, ExternalEntitiesAndDtdsAreNotRead) {
  writeText("secret.txt", "SECRET-CONTENT");
  writeText("evil.dtd", "<!ENTITY leak SYSTEM \"file://" + path("secret.txt") + "\">");
  // Four ways to pull in another file: an entity by file URL, one by plain path, an external DTD,
  // and a parameter entity that loads that DTD.
  const std::string documents[] = {
      "<!DOCTYPE S [<!ENTITY leak SYSTEM \"file://" + path("secret.txt") + "\">]><S><Tag1>&leak;</Tag1></S>",
      "<!DOCTYPE S [<!ENTITY leak SYSTEM \"" + path("secret.txt") + "\">]><S><Tag1>&leak;</Tag1></S>",
      "<!DOCTYPE S SYSTEM \"file://" + path("evil.dtd") + "\"><S><Tag1>&leak;</Tag1></S>",
      "<!DOCTYPE S [<!ENTITY % p SYSTEM \"file://" + path("evil.dtd") + "\"> %p;]><S><Tag1>&leak;</Tag1></S>",
  };
  for (const std::string& document : documents) {
    writeText("sound.xml", document);
    const Result<SoundDescription> sound = readSoundDescription(path("sound.xml"));
    // Refusing the document and reading it without the entity's text are both accepted; what must
    // not happen is the other file's content turning up in the tag.
    if (sound) {
      EXPECT_EQ(sound->tag1.find("SECRET"), std::string::npos) << document;
    }
  }
}

TEST(DescriptionReading, InternalEntitiesAreNotExpanded) {
  // Nested entities that would grow to gigabytes if expanded.
  std::string dtd = "<!ENTITY e0 \"xxxxxxxxxx\">";
  // Each level refers ten times to the one below: e0 has 10 characters, e1 would have 100, and e9
  // would have 10^10.
  for (int level = 1; level <= 9; ++level) {
    std::string value;
    for (int i = 0; i < 10; ++i) value += "&e" + std::to_string(level - 1) + ";";
    dtd += "<!ENTITY e" + std::to_string(level) + " \"" + value + "\">";
  }
  const Result<DescriptionFields> fields =
      parseDescription("<!DOCTYPE S [" + dtd + "]><S><Tag1>&e9;</Tag1><Order>4</Order></S>");
  // A refusal is accepted as well. If the document is read, the tag must stay short and the
  // element after it must still arrive.
  if (fields) {
    EXPECT_LT(fields->text("Tag1").size(), 1000u);
    EXPECT_EQ(fields->integer("Order"), 4);
  }
  // Predefined entities and character references are plain text.
  const Result<DescriptionFields> plain = parseDescription("<S><Tag1>a&amp;b&#x41;&lt;</Tag1></S>");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->text("Tag1"), "a&bA<");
}

// What parsing a document gives: the fields, or the message.
std::string outcomeOf(const std::string& xml) {
  const Result<DescriptionFields> fields = parseDescription(xml);
  if (!fields) return "error: " + fields.message();
  // Flattened to one string for easy comparison: root name, then "|name=text" for each child in
  // order, such as "S|Tag1=plain|Order=3".
  std::string out = fields->rootName;
  for (const DescriptionChild& child : fields->children) out += "|" + child.name + "=" + child.text;
  return out;
}

// A thread parses with one parser context from document to document;
// nothing of one document (its entities, attribute defaults, errors, a
// stop at a fatal error) may reach the next. Each document of the
// sequence reads as it reads in a thread of its own, that is with a new
// context; past several thousand distinct names the context is replaced.
TEST(DescriptionReading, ADocumentReadsTheSameAfterAnyOther) {
  // Documents that leave something behind stand before ones that would show it: the second uses an
  // entity declared only in the first, and plain documents follow the broken ones and the loop.
  std::vector<std::string> documents = {
      "<!DOCTYPE S [<!ENTITY e \"entity text\"><!ATTLIST Tag1 a CDATA \"default\">]><S><Tag1>&e;x</Tag1></S>",
      "<S><Tag1>&e;y</Tag1></S>",  // e is not declared here
      "<S><Tag1>open</S>",
      "<S>\n<Tag1>one</Tag1>\n\n<Tag2>two</Tag1></S>",  // the error is on line 4
      "<S><Tag1>plain</Tag1><Order>3</Order></S>",
      "<!DOCTYPE S [<!ENTITY a \"&b;\"><!ENTITY b \"&a;\">]><S><Tag1>&a;</Tag1></S>",  // a loop
      "<S><Tag1>after the loop</Tag1></S>",
      "<S><Tag1>\xFF\xFE</Tag1></S>",
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><S><Tag1>\xE9</Tag1></S>",
      "<S><Tag1><![CDATA[a<b]]>c</Tag1></S>",
  };
  std::vector<std::string> alone;
  for (const std::string& document : documents) {
    // A new thread per document gives each a new context. Joining at once keeps the results in
    // order and lets the threads share the vector without a lock.
    std::thread([&] { alone.push_back(outcomeOf(document)); }).join();
  }
  // Each document brings two new names, 6000 in all, enough to pass the point where the context is
  // replaced. Their expected outcomes are written out directly, the second child having empty
  // text.
  for (int i = 0; i < 3000; ++i) {
    const std::string n = std::to_string(i);
    documents.push_back("<S><Name" + n + "a>" + n + "</Name" + n + "a><Name" + n + "b/></S>");
    alone.push_back("S|Name" + n + "a=" + n + "|Name" + n + "b=");
  }
  // In the second round the first documents follow the many-name ones, so they also meet a context
  // with that history.
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < documents.size(); ++i) {
      ASSERT_EQ(outcomeOf(documents[i]), alone[i]) << "round " << round << ", document " << i;
    }
  }
  // The loop above only shows that outcomes agree; these lines pin what they are. The entity
  // reference adds nothing to the text, so just the x after it remains.
  EXPECT_EQ(alone[0], "S|Tag1=x");
  // rfind with position 0 tests whether the string starts with the prefix.
  EXPECT_EQ(alone[1].rfind("error: ", 0), 0u);
  EXPECT_NE(alone[3].find("line 4"), std::string::npos);
  EXPECT_EQ(alone[4], "S|Tag1=plain|Order=3");
  EXPECT_EQ(alone[6], "S|Tag1=after the loop");
  EXPECT_EQ(alone[8], "S|Tag1=\xC3\xA9");
  EXPECT_EQ(alone[9], "S|Tag1=a<bc");
}

// Few but long names fill a reused context's dictionary by their bytes:
// libxml2 refuses names beyond its dictionary's limit (about 10 MB), so a
// context kept by its count of names alone would fail good documents after
// a few such files. Each document here holds 20 distinct names of 40,000
// characters (800 KB, within a description's size).
TEST(DescriptionReading, LongNamesDoNotFillTheReusedContext) {
  // 20 documents of 20 names of 40,000 characters make 16 MB of names, well past the limit, but
  // just 400 names, far too few for a rule that goes by count alone.
  constexpr int kDocuments = 20;
  constexpr int kNamesPerDocument = 20;
  for (int d = 0; d < kDocuments; ++d) {
    std::string xml = "<S>";
    for (int n = 0; n < kNamesPerDocument; ++n) {
      std::string name(40000, static_cast<char>('a' + n));
      // The letter separates names within a document and this suffix separates documents; without
      // it the names would repeat and the dictionary would stop growing after the first one.
      name += "_" + std::to_string(d);
      xml += "<" + name + "/>";
    }
    xml += "</S>";
    const Result<DescriptionFields> fields = parseDescription(xml);
    ASSERT_TRUE(fields) << "document " << d << ": " << fields.message();
    EXPECT_EQ(fields->children.size(), static_cast<size_t>(kNamesPerDocument)) << "document " << d;
  }
  // A small document must still read normally after the large ones.
  EXPECT_EQ(outcomeOf("<S><Tag1>after</Tag1></S>"), "S|Tag1=after");
}

TEST(Uuid, ParsesCanonicalTextAndFormatsLowerCase) {
  const std::optional<UuidBytes> bytes = parseUuid("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
  ASSERT_TRUE(bytes);
  // The first and last bytes show that the bytes stand in the order of the text, with no group
  // swapped.
  EXPECT_EQ((*bytes)[0], 0x0F);
  EXPECT_EQ((*bytes)[15], 0xF0);
  EXPECT_EQ(formatUuid(*bytes), "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
  // Missing dashes, one digit short, a letter beyond f, and a wrong separator are refused. The
  // last has a leading space and one digit less, so its length is the right 36 and the characters
  // themselves must be checked.
  for (const char* bad : {"", "0f1e2d3c4b5a69788796a5b4c3d2e1f0", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f",
                          "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1fg", "0f1e2d3c-4b5a-6978-8796_a5b4c3d2e1f0",
                          " 0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f"}) {
    EXPECT_FALSE(parseUuid(bad)) << bad;
  }
}

TEST(Uuid, RandomIdentifiersAreVersion4AndDistinct) {
  const std::string a = randomUuidString();
  const std::string b = randomUuidString();
  ASSERT_TRUE(parseUuid(a));
  EXPECT_NE(a, b);
  // Index 14 is the first digit of the third group, the version. Index 19 starts the fourth group,
  // where the variant bits 10 leave 8, 9, a or b.
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
  // Equality after a round trip shows that the generated text is already in lower case.
  EXPECT_EQ(formatUuid(*parseUuid(a)), a);
}

}  // namespace
}  // namespace carrow
