/*
 * Hands the whole run to regnolt::Regnolt and returns its result as exit status.
 */
#include "Regnolt.h"

int main() { return regnolt::Regnolt(); }
