// The `db` tag grammar, read into field properties.
#include <gtest/gtest.h>

#include "core/sha256.h"
#include "zelk/entity_type.h"

namespace tagtest {

// One field per declared type the grammar cares about; the tag varies per case.
struct Probe {
  std::string Username;
  std::optional<zelk::TimePoint> UpdatedOn;
  std::optional<std::string> Note;
  long long Id = 0;
};
ZELK_RECORD(Probe, ZELK_FIELD(Username), ZELK_FIELD(UpdatedOn), ZELK_FIELD(Note), ZELK_FIELD(Id))

}  // namespace tagtest

namespace {

using zelk::EntityField;
using zelk::TypeOf;

// A field descriptor with the name and declared type of Probe's field
// `field`, but carrying `tag` as its tag text.
struct TaggedField {
  zelk::detail::FieldDescriptor descriptor;
  EntityField field;

  TaggedField(std::size_t fieldIndex, std::string tag)
      : descriptor(*TypeOf<tagtest::Probe>().Field(fieldIndex).Descriptor()),
        field(zelk::FieldInfo(&descriptor, 0, {0})) {
    descriptor.tag = std::move(tag);
    field = EntityField(zelk::FieldInfo(&descriptor, 0, {0}));
  }
};

struct TagCase {
  std::string tag;
  bool pk = false;
  std::string defaultValue;
  std::int64_t maxLen = -1;
  std::string foreignKey;
  std::string indexName;
  std::string ukName;
};

TEST(Tags, GrammarOnFieldUsername) {
  const TagCase cases[] = {
      {"", false, "", -1, "", "", ""},
      {"pk;varchar(36)", true, "", 36, "", "", ""},
      {"nvarchar(50);unique;idx", false, "", 50, "", "Username_idx", "Username_uk"},
      {"df:now();idx", false, "now()", -1, "", "Username_idx", ""},
      {"pk;df:auto", true, "auto", -1, "", "", ""},
      {"pk;auto", true, "auto", -1, "", "", ""},
      {"primary_key;auto_increment", true, "auto", -1, "", "", ""},
      {"serial_key", false, "auto", -1, "", "", ""},
      {"default:now()", false, "now()", -1, "", "", ""},
      {"df:", false, "", -1, "", "", ""},
      {"df:'x;y'", false, "'x", -1, "", "", ""},
      {"idx:ix_name", false, "", -1, "", "ix_name", ""},
      {"index:ix_name", false, "", -1, "", "ix_name", ""},
      {"idx:", false, "", -1, "", "", ""},
      {"uk:", false, "", -1, "", "", ""},
      {"unique_key:uq_user", false, "", -1, "", "", "uq_user"},
      {"varchar(36)", false, "", 36, "", "", ""},
      {"varchar2(36)", false, "", 36, "", "", ""},
      {"text(36)", false, "", 36, "", "", ""},
      {"vachar(12)", false, "", 12, "", "", ""},
      {"varchar", false, "", -1, "", "", ""},
      {"text", false, "", -1, "", "", ""},
      {"length:20", false, "", 20, "", "", ""},
      {"len:20", false, "", 20, "", "", ""},
      {"size:+7", false, "", 7, "", "", ""},
      {"length(20)", false, "", -1, "", "", ""},  // becomes size(20): no such form
      {"text(-5)", false, "", -5, "", "", ""},
      {"size:0", false, "", 0, "", "", ""},
      {"fk:EmployeeId", false, "", -1, "EmployeeId", "", ""},
      {"foreignkey(Employees.EmployeeId)", false, "", -1, "Employees.EmployeeId", "", ""},
      {"fk(a,b)", false, "", -1, "a,b", "", ""},
      {"fk(open", false, "", -1, "", "", ""},
      {"PK", false, "", -1, "", "", ""},      // keywords are case-sensitive
      {"pk; idx", true, "", -1, "", "", ""},  // tokens are not trimmed
      {"unique;unique", false, "", -1, "", "", "Username_uk"},
      {"-", false, "", -1, "", "", ""},
      {";;pk;;", true, "", -1, "", "", ""},
      {"size:5;size:9", false, "", 9, "", "", ""},  // later tokens win
      {"idxfoo", false, "", -1, "", "Username_idx", ""},
      {"ukx:b:c", false, "", -1, "", "", ":b:c"},
  };
  for (const auto& c : cases) {
    TaggedField t(0, c.tag);
    ASSERT_FALSE(t.field.initPropertiesByTags()) << c.tag;
    EXPECT_EQ(t.field.IsPrimaryKey, c.pk) << c.tag;
    EXPECT_EQ(t.field.DefaultValue, c.defaultValue) << c.tag;
    EXPECT_EQ(t.field.MaxLen, c.maxLen) << c.tag;
    EXPECT_EQ(t.field.ForeignKey, c.foreignKey) << c.tag;
    EXPECT_EQ(t.field.IndexName, c.indexName) << c.tag;
    EXPECT_EQ(t.field.UkName, c.ukName) << c.tag;
    EXPECT_FALSE(t.field.AllowNull) << c.tag;
    EXPECT_EQ(t.field.NonPtrFieldType, TypeOf<std::string>()) << c.tag;
  }
}

TEST(Tags, MalformedNumbersFailWithTheNormalisedTag) {
  const std::pair<std::string, std::string> cases[] = {
      {"size:abc", "invalid size tag: ;size:abc;"},
      {"size:", "invalid size tag: ;size:;"},
      {"size: 5", "invalid size tag: ;size: 5;"},
      {"len:5x", "invalid size tag: ;size:5x;"},
      {"size:99999999999999999999", "invalid size tag: ;size:99999999999999999999;"},
      {"size:++1", "invalid size tag: ;size:++1;"},
      {"text(x)", "invalid nvarchar tag: ;text(x);"},
      {"nvarchar(x)", "invalid nvarchar tag: ;text(x);"},
      {"pk;varchar()", "invalid nvarchar tag: ;pk;text();"},
      {"vachar(x)", "invalid vachar tag: ;vachar(x);"},
  };
  for (const auto& [tag, message] : cases) {
    TaggedField t(0, tag);
    zelk::Error err = t.field.initPropertiesByTags();
    ASSERT_TRUE(err) << tag;
    EXPECT_EQ(err.Message(), message);
  }
}

TEST(Tags, EarlierTokensStaySetWhenALaterOneFails) {
  TaggedField t(0, "pk;idx;size:x;uk");
  ASSERT_TRUE(t.field.initPropertiesByTags());
  EXPECT_TRUE(t.field.IsPrimaryKey);
  EXPECT_EQ(t.field.IndexName, "Username_idx");
  EXPECT_EQ(t.field.UkName, "");
}

TEST(Tags, ReferencesAllowNullAndMapByTheirTarget) {
  TaggedField time(1, "idx");
  ASSERT_FALSE(time.field.initPropertiesByTags());
  EXPECT_TRUE(time.field.AllowNull);
  EXPECT_EQ(time.field.NonPtrFieldType, TypeOf<zelk::TimePoint>());

  TaggedField text(2, "");
  ASSERT_FALSE(text.field.initPropertiesByTags());
  EXPECT_TRUE(text.field.AllowNull);
  EXPECT_EQ(text.field.NonPtrFieldType, TypeOf<std::string>());
}

TEST(Tags, HashKeyDigestsNameAndNormalisedTag) {
  TaggedField a(0, "unique"), b(0, "unique"), c(0, "uk"), d(3, "unique"), e(0, "idx");
  for (auto* t : {&a, &b, &c, &d, &e}) ASSERT_FALSE(t->field.initPropertiesByTags());
  EXPECT_EQ(a.field.HashKey, zelk::Sha256Hex("key_Username_;uk;"));
  EXPECT_EQ(a.field.HashKey.size(), 64u);
  EXPECT_EQ(a.field.HashKey, b.field.HashKey);
  EXPECT_EQ(a.field.HashKey, c.field.HashKey);  // same normalised tag
  EXPECT_NE(a.field.HashKey, d.field.HashKey);  // other name
  EXPECT_NE(a.field.HashKey, e.field.HashKey);  // other tag
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(zelk::Sha256Hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(zelk::Sha256Hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
