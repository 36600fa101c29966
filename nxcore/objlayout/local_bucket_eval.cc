// The optimizer's index estimate for one condition: the type's own
// estimate without an index, else the index service's, with the estimate
// line that rule 9 asks for.
#include <string>

#include "inc/internal/nxindexservice.h"
#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxevalindex.h"
#include "inc/nxidxbounds.h"
#include "inc/nxqestimation.h"
#include "inc/nxsmpio.h"
#include "inc/nxstring.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/nxconsole.h"
#include "nxcore/inc/nxdbidxdesc.h"
#include "nxcore/inc/nxlocalbucket.h"
#include "nxcore/inc/nxqrules.h"
#include "nxcore/inc/nxqtelem.h"

namespace {

constexpr short kRuleTreeShapeIndexEvaluation = 7;
constexpr short kRulePrintEstimate = 9;

// The operator as the estimate line shows it: its symbol and flags.
std::string OperatorText(u16 op) {
  std::string text = "(";
  // The mask keeps the low four bits and the top bit. Combinations outside the list, such as 7 or
  // 0x8001, print as unknown.
  switch (op & 0x800F) {
    case 1: text += "="; break;
    case 2: text += "<"; break;
    case 3: text += "<="; break;
    case 4: text += ">"; break;
    case 5: text += ">="; break;
    case 6: text += "<>"; break;
    case 8: text += "+"; break;
    case 9: text += "=*"; break;
    case 0x8000: text += "FT"; break;
    default: text += "unknown"; break;
  }
  static constexpr struct {
    u16 bit;
    const char* name;
  } kFlags[] = {{0x10, ",IWild"}, {0x20, ",ICase"}, {0x40, ",IDia"}, {0x80, ",ISpc"}, {0x200, ",ISym"}};
  // Flags follow the symbol in table order, so op 0x21 prints as (=,ICase).
  for (const auto& f : kFlags) {
    if ((op & f.bit) != 0) text += f.name;
  }
  return text + ")";
}

// A bound flag word the estimate left at 0 takes the operator without the
// other side's direction.
void DefaultBoundOperators(NxIdxBounds* bounds, u16 op) {
  // Words the estimate has already set stay as they are; a null `bounds` means there is nothing to
  // fill.
  if (bounds == nullptr) return;
  if (bounds->lowerOperator == 0) bounds->lowerOperator = static_cast<NxCmpOp>(op & ~NxCMP_LT);
  if (bounds->upperOperator == 0) bounds->upperOperator = static_cast<NxCmpOp>(op & ~NxCMP_GT);
}

}  // namespace

// Without an index the type manager estimates from the value alone; otherwise the index's service
// does, after the permission check. `compareOp` is both input and output, as the service may
// change it.
int NxLocalBucket::EvalIndex(NxTransactionResource* resource, short indexId, char typeCode,
                             u16& compareOp, void* value, u8 flags, u32 length, NxIdxBounds* bounds,
                             NxQTElem* element) {
  NxQEstimation* estimation = element != nullptr ? element->GetQEstimation() : nullptr;
  auto mapped = [this](int code) {
    // A code of 0 stays 0 without being mapped, and without a database the raw code goes back.
    return code != 0 && database_ != nullptr ? database_->MapOperationalErrorCodes(code) : code;
  };
  // 1.
  if (value != nullptr && indexId == -1) {
    NxTypeMgr* types = database_ != nullptr ? database_->GetTypeMgr() : nullptr;
    if (types == nullptr) return mapped(ERR_NX_NOT_OPENED);
    // EvalAndBound works on a copy, so the bound defaults below still start from the caller's
    // operator.
    NxCmpOp op = compareOp;
    const float estimate = types->EvalAndBound(typeCode, nullptr, op, value, flags, length, bounds, nullptr);
    if (estimation != nullptr) estimation->SetValue(estimate);
    DefaultBoundOperators(bounds, compareOp);
    return 0;
  }
  // 2.
  resource = Resource(resource);
  const NxBkIdxSpecEntry* entry = nullptr;
  NxIndexSpec* spec = GetIndexSpec(indexId, entry, 1);
  if (entry == nullptr) return mapped(ERR_NX_NO_INDEX);
  int status = 0;
  if (entry->MayRead(resource, status)) {
    // After a permitted read the index must have a spec. A refusal with status 0 does not return
    // here and goes on to the spec check in step 3.
    if (entry->indexSpec == nullptr || spec == nullptr) return mapped(ERR_NX_NO_INDEX);
  } else if (status != 0) {
    return mapped(status);
  }
  // 3.
  if (spec == nullptr || spec->service == nullptr) return mapped(ERR_NX_INDEX_SPEC_INVALID);
  // 4.
  NxString text;
  NxEvalIndexSpec request;
  request.flag = Q_Rule_IsEnabled(kRuleTreeShapeIndexEvaluation) != 0 ? NxEvalIndexSpec::kWalk
                                                                         : NxEvalIndexSpec::kInterpolate;
  const bool printEstimate = Q_Rule_IsEnabled(kRulePrintEstimate) != 0;
  if (printEstimate) request.estimateText = &text;
  request.estimation = estimation;
  // Without a value the request keeps its defaults: no bounds are handed over and `compareOp` is
  // not written back.
  if (value != nullptr) {
    request.typeId = typeCode;
    request.cmpOp = compareOp;
    request.value = value;
    request.format = flags;
    request.elements = length;
    request.bounds = bounds;
  }
  float estimate = 0;
  const int rc = spec->service->EvaluateIndex(spec, &request, estimate);
  // The write-back comes before the printing, so the line shows the operator the service settled
  // on. It happens even if rc is an error.
  if (value != nullptr) compareOp = request.cmpOp;
  // 5.
  smp_io* console = GetConsole();
  // The rule alone prints nothing: the service must have produced text and there must be a
  // console.
  if (printEstimate && text.Len() != 0 && console != nullptr) {
    std::string line = "EstimationInfo: ";
    if (value != nullptr) {
      line += "CmpOp=" + OperatorText(compareOp) + ", TypeId=" + std::to_string(typeCode);
    }
    // The estimation object's value takes precedence over the returned `estimate`.
    const float shown = estimation != nullptr ? estimation->GetFloatVal() : estimate;
    line += ", Estimated=" + std::to_string(shown);
    *console << line.c_str() << (text.StrGet() != nullptr ? text.StrGet() : "") << "\n";
  }
  // 6.
  return mapped(rc);
}
