// The one body of every CallDestructor of this module: objects are freed
// in the module that made them.
#ifndef NX_ENCRYPTION_CALL_DESTRUCTOR_H_
#define NX_ENCRYPTION_CALL_DESTRUCTOR_H_

// With a null place the object deletes itself; with an address it only
// destroys the object there and leaves the memory to its owner.
template <class T>
void NxModuleCallDestructor(T* self, void* place) {
  if (place == nullptr) {
    delete self;
  } else {
    static_cast<T*>(place)->~T();
  }
}

#endif  // NX_ENCRYPTION_CALL_DESTRUCTOR_H_
