#pragma once
// The usual visitor built from lambdas, for std::visit over error variants.

namespace runtime {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace runtime
