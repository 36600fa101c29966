// The process-wide switches of the optimizer's and the plan execution's
// numbered rules, their names and the trace of their use.
//
// Rules are numbered 1 to 137. The switches start at the built-in defaults
// and the configuration's "controlQueryRules" items, applied once per
// process by the first Q_Rule_Init or Q_Rule_IsEnabled; from then on only
// NxQueryRuleControl changes them. A switch made before that first
// initialisation is overwritten by it.
//
// Thread-safe: the switches are relaxed atomic words, and a rule changed
// while queries run takes effect at its next question.
#ifndef NX_NXCORE_INC_NXQRULES_H_
#define NX_NXCORE_INC_NXQRULES_H_

#include "inc/nxexport.h"

// The rule's name text; the empty text for an unnamed rule number and
// "UNKNOWN RULE" for a number outside 1 to 137.
NX_EXPORT const char* Q_Rule_Name(short number);
// disable non-zero switches the rule off, zero on: 0, or -1 for a number
// outside 1 to 137 (nothing changes). Does not initialise.
NX_EXPORT int NxQueryRuleControl(short number, int disable);
// Applies the defaults and the configuration once per process.
NX_EXPORT void Q_Rule_Init();
// The number itself when the rule is enabled, else 0 (also for a number
// out of range). With rule 8 on, prints a line of use for every rule but 9.
NX_EXPORT short Q_Rule_IsEnabled(short number);

#endif  // NX_NXCORE_INC_NXQRULES_H_
