// json_members_test.cpp - the JSON member rule of the modules: a value is the target's, or released, never both nor neither
#include "json_refusal.h"

#include "tarnlet-json.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string.h>
#include <string>

namespace {

// Checks who owns a json-c value after it is handed to the tarnlet-json helpers: a success leaves
// it with the object or array, a refusal frees it at once. Values made by counted carry a delete
// callback that raises freed, so a test sets freed to 0, makes its calls and reads the count
// before and after the container is put. The three add functions share one signature and run
// through the same parameterised tests, while separate tests cover key storage, replacement and
// appending.
std::string text_of(json_object *o)
{
	return json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN);
}

int freed;

void count_free(json_object *, void *)
{
	freed++;
}

// A new string whose release is counted in freed.
json_object *counted(const char *text)
{
	json_object *value = json_object_new_string(text);
	json_object_set_userdata(value, nullptr, count_free);
	return value;
}

using add_fn = int (*)(json_object *, json_object *, const char *);

struct AddCase {
	const char *label;
	add_fn add;
};

void PrintTo(const AddCase &c, std::ostream *os) { *os << c.label; }

class JsonMemberAdd : public ::testing::TestWithParam<AddCase> {};

TEST_P(JsonMemberAdd, TheObjectTakesTheValue)
{
	json_object *target = json_object_new_object();
	freed = 0;
	ASSERT_EQ(GetParam().add(counted("first"), target, "m"), 0);
	ASSERT_EQ(GetParam().add(json_object_new_int(2), target, "n"), 0);
	EXPECT_EQ(text_of(target), "{\"m\":\"first\",\"n\":2}");
	EXPECT_EQ(freed, 0);
	json_object_put(target);
	EXPECT_EQ(freed, 1);	// the object held the only reference
}

TEST_P(JsonMemberAdd, EveryRefusalReleasesTheValueAndLeavesTheTargetAsItWas)
{
	json_object *target = json_object_new_object();
	json_object_object_add(target, "keep", json_object_new_int(1));
	json_object *array = json_object_new_array();
	freed = 0;

	// There is no value to release here, so this call adds nothing to the count.
	EXPECT_EQ(GetParam().add(nullptr, target, "m"), -1);
	EXPECT_EQ(GetParam().add(counted("to an array"), array, "m"), -1);
	EXPECT_EQ(GetParam().add(counted("to nothing"), nullptr, "m"), -1);
	EXPECT_EQ(GetParam().add(counted("without a name"), target, nullptr), -1);
	// Four calls were refused, but only three of them carried a counted value.
	EXPECT_EQ(freed, 3);
	{
		json_refusal::Refusal refusal("m");
		// The value is a plain string, since its release is read from json_refusal::released() and
		// not from freed.
		EXPECT_EQ(GetParam().add(json_object_new_string("refused"), target, "m"), -1);
		EXPECT_EQ(json_refusal::refused(), 1);
		EXPECT_EQ(json_refusal::released(), 1);
	}
	EXPECT_EQ(text_of(target), "{\"keep\":1}");
	EXPECT_EQ(json_object_array_length(array), 0u);
	json_object_put(array);
	json_object_put(target);
}

// The label becomes part of the test's name, where googletest accepts only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Helpers, JsonMemberAdd,
			 ::testing::Values(AddCase{"copied_name", tl_json_add}, AddCase{"literal_name", tl_json_add_literal},
					   AddCase{"new_literal_name", tl_json_add_new}),
			 [](const ::testing::TestParamInfo<AddCase> &info) { return std::string(info.param.label); });

TEST(JsonMemberAdd, ACopiedNameIsTheObjectsOwnALiteralNameIsKeptByItsPointer)
{
	json_object *target = json_object_new_object();
	char name[] = "copied";
	static const char literal[] = "literal";
	ASSERT_EQ(tl_json_add(json_object_new_int(1), target, name), 0);
	ASSERT_EQ(tl_json_add_literal(json_object_new_int(2), target, literal), 0);
	// Overwriting the caller's buffer would show up as "Xopied" if the object had kept the pointer
	// instead of a copy.
	name[0] = 'X';
	EXPECT_EQ(text_of(target), "{\"copied\":1,\"literal\":2}");
	const char *kept = nullptr;
	json_object_object_foreach(target, key, value) {
		(void)value;
		if (strcmp(key, "literal") == 0)
			kept = key;
	}
	// On two const char pointers EXPECT_EQ compares addresses, not text, which is what proves that
	// the literal was not copied.
	EXPECT_EQ(kept, literal);
	json_object_put(target);
}

TEST(JsonMemberAdd, ALiteralNameReplacesTheMemberOfThatName)
{
	json_object *target = json_object_new_object();
	freed = 0;
	ASSERT_EQ(tl_json_add_literal(counted("old"), target, "m"), 0);
	ASSERT_EQ(tl_json_add_literal(json_object_new_string("new"), target, "m"), 0);
	ASSERT_EQ(tl_json_add(json_object_new_string("newer"), target, "m"), 0);
	// Only "old" is counted; "new" is replaced as well, but it has no callback.
	EXPECT_EQ(freed, 1);
	EXPECT_EQ(text_of(target), "{\"m\":\"newer\"}");
	json_object_put(target);
}

TEST(JsonArrayAppend, TheArrayTakesTheValueOrItIsReleased)
{
	json_object *array = json_object_new_array();
	json_object *object = json_object_new_object();
	freed = 0;
	ASSERT_EQ(tl_json_append(counted("a"), array), 0);
	ASSERT_EQ(tl_json_append(json_object_new_int(2), array), 0);
	EXPECT_EQ(text_of(array), "[\"a\",2]");
	EXPECT_EQ(freed, 0);

	EXPECT_EQ(tl_json_append(nullptr, array), -1);
	EXPECT_EQ(tl_json_append(counted("to an object"), object), -1);
	EXPECT_EQ(tl_json_append(counted("to nothing"), nullptr), -1);
	// These are the values offered to the object and to the null target; "a" is still held by the
	// array.
	EXPECT_EQ(freed, 2);
	{
		json_refusal::Refusal refusal("[]");
		EXPECT_EQ(tl_json_append(json_object_new_string("refused"), array), -1);
		EXPECT_EQ(json_refusal::refused(), 1);
		EXPECT_EQ(json_refusal::released(), 1);
	}
	EXPECT_EQ(text_of(array), "[\"a\",2]");
	EXPECT_EQ(text_of(object), "{}");
	json_object_put(object);
	json_object_put(array);
	// Putting the array frees "a", which raises the count from 2 to 3.
	EXPECT_EQ(freed, 3);
}

}  // namespace
