// The transcendental functions of the portable module come from the system's glibc, as in every
// other build: zig's runtime library carries its own exp, log, sin, ... whose results differ in
// the last bits, and it would otherwise be linked in ahead of the C library. These definitions
// take precedence over that runtime's and forward to glibc's oldest version of each function
// (the manylinux2014 baseline), which computes the same values as its newer versions.
// Linked only into the portable wheels (cmake/zig-toolchain.cmake).
#if defined(__x86_64__)
#define OSTREL_GLIBC_BASE "GLIBC_2.2.5"
#elif defined(__aarch64__)
#define OSTREL_GLIBC_BASE "GLIBC_2.17"
#else
#error "no glibc base version known for this architecture"
#endif

extern "C" {
double ostrel_glibc_exp(double) __asm__("exp@" OSTREL_GLIBC_BASE);
double ostrel_glibc_exp2(double) __asm__("exp2@" OSTREL_GLIBC_BASE);
double ostrel_glibc_log(double) __asm__("log@" OSTREL_GLIBC_BASE);
double ostrel_glibc_log2(double) __asm__("log2@" OSTREL_GLIBC_BASE);
double ostrel_glibc_log10(double) __asm__("log10@" OSTREL_GLIBC_BASE);
double ostrel_glibc_sin(double) __asm__("sin@" OSTREL_GLIBC_BASE);
double ostrel_glibc_cos(double) __asm__("cos@" OSTREL_GLIBC_BASE);
double ostrel_glibc_tan(double) __asm__("tan@" OSTREL_GLIBC_BASE);
void ostrel_glibc_sincos(double, double*, double*) __asm__("sincos@" OSTREL_GLIBC_BASE);

double exp(double x) { return ostrel_glibc_exp(x); }
double exp2(double x) { return ostrel_glibc_exp2(x); }
double log(double x) { return ostrel_glibc_log(x); }
double log2(double x) { return ostrel_glibc_log2(x); }
double log10(double x) { return ostrel_glibc_log10(x); }
double sin(double x) { return ostrel_glibc_sin(x); }
double cos(double x) { return ostrel_glibc_cos(x); }
double tan(double x) { return ostrel_glibc_tan(x); }
void sincos(double x, double* s, double* c) { ostrel_glibc_sincos(x, s, c); }
}
