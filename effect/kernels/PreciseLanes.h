// The precise lanes' arithmetic (docs/exact-kernels.md, section 7), written once for a
// vector of double lanes. An instruction set's file includes this header after its
// target pragma, as it does LaneSkeleton.h, and calls it with a type `D` that
// supplies:
//
//   Doubles               the vector of double lanes
//   add, sub, mul         one rounding each
//   fma(a, b, c)          a b + c, one rounding
//   fms(a, b, c)          a b - c, one rounding
//   abs(v), doubles(x)    |v|, and a vector of x
//
// What the instruction set adds is its own: the conversion of the ends to float32 and
// the lane masks.
#pragma once

#include "effect/kernels/ErrorBounds.h"

namespace tovrin::kernels::precise {

// The rounding error of difference = fl(a - b): the two-sum's of a + (-b), with the
// negations folded in (exactly: rounding to nearest is symmetric).
template <class D>
[[gnu::always_inline]] inline typename D::Doubles twoDifferenceError(typename D::Doubles a, typename D::Doubles b,
                                                                     typename D::Doubles difference) noexcept {
    const typename D::Doubles shifted = D::sub(difference, a);
    return D::sub(D::sub(a, D::sub(difference, shifted)), D::add(b, shifted));
}

// An accumulated lane as the sum z and the half-width h: the stage (linear a, cubic b,
// input v, each a float32) as yh + yl within 2^-104 of its exact value, added to the
// old output. The lane is decided where z + h and z - h round to the same float32 and
// h is positive; h follows the sum, not the stage.
template <class D>
struct Sum {
    typename D::Doubles z, h;
};
template <class D>
[[gnu::always_inline]] inline Sum<D> accumulate(typename D::Doubles a, typename D::Doubles b, typename D::Doubles v,
                                                typename D::Doubles old) noexcept {
    using V = typename D::Doubles;
    const V bv = D::mul(b, v);  // exact: two float32 factors
    const V ph = D::mul(bv, v);
    const V pl = D::fms(bv, v, ph);  // ph + pl = b v^2 exactly
    const V sum = D::sub(a, ph);
    const V dl = D::sub(twoDifferenceError<D>(a, ph, sum), pl);
    const V yh = D::mul(sum, v);
    const V yl = D::fma(dl, v, D::fms(sum, v, yh));
    const V magnitude = D::mul(D::abs(v), D::add(D::abs(sum), D::abs(ph)));
    const V z = D::add(D::add(yh, old), yl);
    const V h = D::fma(D::abs(z), D::doubles(bounds::kPreciseWidthPerSum),
                       D::mul(magnitude, D::doubles(bounds::kPreciseWidthPerMagnitude)));
    return {z, h};
}

}  // namespace tovrin::kernels::precise
