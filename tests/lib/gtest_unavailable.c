/* Stands in for a GoogleTest program in a build without a C++ runtime: the test reports itself skipped */
#include <stdio.h>

int main(void)
{
	puts("skipped: GoogleTest programs need the C++ runtime, which this build's C library lacks");
	return 77;
}
