// Walks over the graph of objects in memory that NxObject::ForgetCycle
// uses to free groups of objects that point at each other.
//
// NxObjectNetworkParser reaches every object of the graph once: an object
// is pushed on the pending stack when its visited bit differs from the
// walk's mark, and the bit is flipped as it is pushed. A walk with mark
// NxOBJ_VISITED reaches objects whose bit is clear and sets it, one with
// mark 0 reaches those whose bit is set and clears it. The edges of each
// reached object are found by an object walker over its class
// description (NxObjectPointerIterator).
//
// The derived parsers do the passes of ForgetCycle: counting the links
// inside the graph down, counting up again what is held from outside, and
// deleting what is left without links. The last two finish their work in
// Finish(), which reports its result (the destructor calls it when the
// caller did not).
//
// Not thread-safe: the walks change link counts and visited bits without
// taking any section; the caller owns the whole graph for the walk.
#ifndef NX_NXCORE_INC_NXOBJNETWORK_H_
#define NX_NXCORE_INC_NXOBJNETWORK_H_

#include "inc/nxobject.h"
#include "inc/nxschemafunctor.h"
#include "inc/nxwatch.h"
#include "inc/tools/nxentrycache.h"
#include "sys/nxplatform.h"

class NxMetaOnDemand;
class NxMetaOnDemandSet;
class NxMetaPersClass;
class NxMetaPersClassSet;
class NxMetaTypeSet;
class NxObject;
class NxObjectNetworkParser;
class NxObjectSet;
class NxOnDemand;
class NxOnDemandSet;
class NxSet;
class NxTypeMgr;

// A stack of object pointers in blocks of 64 entries.
class NxObjectPointerStack {
 public:
  NxObjectPointerStack();
  NxObjectPointerStack(const NxObjectPointerStack&) = delete;
  NxObjectPointerStack& operator=(const NxObjectPointerStack&) = delete;

  // ERR_NX_MEMORY when no block could be had.
  int push(NxObject* object);
  // The top entry; null when the stack is empty.
  NxObject* pop();
  u32 GetNum() const { return count_; }
  bool IsEmpty() const { return count_ == 0; }

 private:
  u32 count_ = 0;
  NxEntryCache entries_;
};

// Walks one object (the current node) and calls doSomething for every
// object it refers to: by pointer, through a set of persistent objects
// and, at NxDEEP only, through on-demand references that own an object in
// memory and sets of on-demand references. It does not go into the
// objects it finds.
class NxObjectPointerIterator : public NxObjectWalker {
 public:
  NxObjectPointerIterator(NxTypeMgr* types, NxDepthMode depth)
      : NxObjectWalker(types), depth_(depth) {}

  int HandleBaseType(void* data, char typeCode, unsigned int inSet) override;
  int HandleNxObjectPtr(NxObject** ref, NxMetaPersClass* cls) override;
  int HandleOnDemand(NxOnDemand* ref, NxMetaOnDemand* desc) override;
  int HandleTypeSet(NxSet* set, NxMetaTypeSet* desc) override;
  int HandlePersClassSet(NxObjectSet* set, NxMetaPersClassSet* desc) override;
  int HandleOnDemandSet(NxOnDemandSet* set, NxMetaOnDemandSet* desc) override;
  virtual int doSomething(NxObject* from, NxObject* to) = 0;

  // Makes the object the current node and walks it with its class
  // description: ERR_NX_CLASSDESC_NOT_LINKED without one.
  int WalkNode(NxObject* node);
  NxObject* GetCurrentNode() const { return node_; }
  NxDepthMode GetDepth() const { return depth_; }

 protected:
  NxObject* node_ = nullptr;
  NxDepthMode depth_;
};

// Hands every edge it finds to its parser.
class NxEdgeIterator : public NxObjectPointerIterator {
 public:
  NxEdgeIterator(NxObjectNetworkParser* parser, NxTypeMgr* types, NxDepthMode depth)
      : NxObjectPointerIterator(types, depth), parser_(parser) {}
  int doSomething(NxObject* from, NxObject* to) override;

 private:
  NxObjectNetworkParser* parser_;
};

class NxObjectNetworkParser {
 public:
  NxObjectNetworkParser(unsigned mark, NxTypeMgr* types, NxDepthMode depth);
  NxObjectNetworkParser(const NxObjectNetworkParser&) = delete;
  NxObjectNetworkParser& operator=(const NxObjectNetworkParser&) = delete;

  // Slots in this order.
  virtual ~NxObjectNetworkParser();
  // Pushes `to` (flipping its visited bit) unless the bit equals the mark.
  virtual int handleEdge(NxObject* from, NxObject* to);
  // Walks the object's edges.
  virtual int handleNode(NxObject* object);

  // The walk from the start object: the first negative result, else the
  // last one.
  int StartWith(NxObject* start);

 protected:
  u32 mark_;
  NxObjectPointerStack stack_;
  NxEdgeIterator edges_;
};

// Takes every link inside the graph off its target's count.
class NxCountDownParser : public NxObjectNetworkParser {
 public:
  NxCountDownParser(NxTypeMgr* types, NxDepthMode depth)
      : NxObjectNetworkParser(NxOBJ_VISITED, types, depth) {}
  // ERR_NX_LINKCOUNT_TOO_LOW when the count is 0 already.
  int handleEdge(NxObject* from, NxObject* to) override;
};

// Counts a link up for each reference of an object it is given.
class NxCountUpIfNecessaryParser;
class NxUpCounter : public NxObjectPointerIterator {
 public:
  NxUpCounter(NxCountUpIfNecessaryParser* parser, NxTypeMgr* types, NxDepthMode depth)
      : NxObjectPointerIterator(types, depth), parser_(parser) {}
  int doSomething(NxObject* from, NxObject* to) override;

 private:
  NxCountUpIfNecessaryParser* parser_;
};

// Clears the visited bits of the graph and collects the objects that are
// still held from outside it; Finish gives the links of these objects,
// and of everything they reach, back.
class NxCountUpIfNecessaryParser : public NxObjectNetworkParser {
 public:
  NxCountUpIfNecessaryParser(NxTypeMgr* types, NxDepthMode depth)
      : NxObjectNetworkParser(0, types, depth), upCounter_(this, types, depth) {}
  ~NxCountUpIfNecessaryParser() override;
  int handleNode(NxObject* object) override;
  int Finish();

 private:
  friend class NxUpCounter;
  NxObjectPointerStack held_;
  NxUpCounter upCounter_;
  bool finished_ = false;
};

// Empties the references of an object about to be deleted, so that its
// destruction releases nothing the walks have counted already.
class NxObjectClearer : public NxObjectWalker {
 public:
  NxObjectClearer(NxTypeMgr* types, NxDepthMode depth) : NxObjectWalker(types), depth_(depth) {}
  int HandleBaseType(void* data, char typeCode, unsigned int inSet) override;
  int HandleNxObjectPtr(NxObject** ref, NxMetaPersClass* cls) override;
  int HandleOnDemand(NxOnDemand* ref, NxMetaOnDemand* desc) override;
  int HandleTypeSet(NxSet* set, NxMetaTypeSet* desc) override;
  int HandlePersClassSet(NxObjectSet* set, NxMetaPersClassSet* desc) override;
  int HandleOnDemandSet(NxOnDemandSet* set, NxMetaOnDemandSet* desc) override;

 private:
  NxDepthMode depth_;
};

// Follows only objects without links; Finish deactivates, clears and
// deletes every object it reached.
class NxCollectGarbageParser : public NxObjectNetworkParser {
 public:
  NxCollectGarbageParser(NxTypeMgr* types, NxDepthMode depth)
      : NxObjectNetworkParser(NxOBJ_VISITED, types, depth), clearer_(types, depth) {}
  ~NxCollectGarbageParser() override;
  int handleNode(NxObject* object) override;
  int handleEdge(NxObject* from, NxObject* to) override;
  int Finish();

 private:
  NxObjectPointerStack garbage_;
  NxObjectClearer clearer_;
  bool finished_ = false;
};

#endif  // NX_NXCORE_INC_NXOBJNETWORK_H_
