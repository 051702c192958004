// json_refusal.h - json-c refusing chosen members, as it does without memory, and what became of the refused values
//
// A test program that links json_refusal.cpp takes json-c's member and element adds over for
// the code linked into it. While a refusal is set, every add under that member name (or every
// array element, for the name "[]") fails as json-c fails without memory, and the refused value
// is marked, so that the test sees whether the code released it afterwards.
#pragma once

namespace json_refusal {

// Refuses the adds of member name ("[]": array elements) until the guard ends.
struct Refusal {
	explicit Refusal(const char *name);
	~Refusal();
	Refusal(const Refusal &) = delete;
	Refusal &operator=(const Refusal &) = delete;
};

// Values refused since the last Refusal began, and how many of them have been freed since.
int refused();
int released();

}  // namespace json_refusal
