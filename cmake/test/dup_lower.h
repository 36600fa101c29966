// What the lower library of the duplicate-symbol check's fixture exports:
// a function and a class without an out-of-line virtual function, whose
// virtual table and type information every library using it emits.
#ifndef NX_CMAKE_TEST_DUP_LOWER_H_
#define NX_CMAKE_TEST_DUP_LOWER_H_

#include "inc/nxexport.h"

class NX_EXPORT NxDupFixtureShape {
 public:
  virtual ~NxDupFixtureShape() = default;
  virtual int Sides() const { return 0; }
};

NX_EXPORT int NxDupFixtureLowerCount();
NX_EXPORT NxDupFixtureShape* NxDupFixtureLowerShape();

#endif  // NX_CMAKE_TEST_DUP_LOWER_H_
