#pragma once

#include <string_view>
#include <tuple>
#include <type_traits>

/// A record type describes its fields once; the JSON writer and the mapper walk that description.
///
///   struct Storage {
///     RecordBase base;
///     std::string AbsolutePath;
///     static constexpr std::string_view kTypeName = "Storage";
///     static constexpr auto Describe() {
///       return record::Fields(record::Embed(&Storage::base), record::Field("AbsolutePath", &Storage::AbsolutePath));
///     }
///   };
namespace velk::record {

/// Marks that a field may carry.
enum Mark : unsigned {
  kNoMark = 0,
  kPrimaryKey = 1,   ///< the table's key; left out of inserts while zero
  kIndex = 2,        ///< gets an index of its own
  kAssociation = 4,  ///< a nested record loaded on request; never a column
};

template <typename Owner, typename Member>
struct FieldDesc {
  std::string_view name;
  Member Owner::*member;
  unsigned marks;
};

template <typename Owner, typename Member>
struct EmbedDesc {
  Member Owner::*member;
};

template <typename Owner, typename Member>
constexpr FieldDesc<Owner, Member> Field(std::string_view name, Member Owner::*member, unsigned marks = kNoMark) {
  return {name, member, marks};
}

template <typename Owner, typename Member>
constexpr EmbedDesc<Owner, Member> Embed(Member Owner::*member) {
  return {member};
}

template <typename... F>
constexpr auto Fields(F... fields) {
  return std::tuple<F...>{fields...};
}

/// A type that describes its fields.
template <typename T>
concept Described = requires {
  T::Describe();
};

namespace detail {
template <typename T>
struct IsEmbed : std::false_type {};
template <typename O, typename M>
struct IsEmbed<EmbedDesc<O, M>> : std::true_type {};
}  // namespace detail

/// Calls `visit(name, marks, member)` for every field of `object` in declaration order, with the
/// fields of embedded records in their place. `object` may be const.
template <typename T, typename Visitor>
void ForEachField(T& object, Visitor&& visit) {
  using Plain = std::remove_const_t<T>;
  std::apply(
      [&](const auto&... desc) {
        (
            [&](const auto& d) {
              using D = std::remove_cvref_t<decltype(d)>;
              if constexpr (detail::IsEmbed<D>::value) {
                ForEachField(object.*(d.member), visit);
              } else {
                visit(d.name, d.marks, object.*(d.member));
              }
            }(desc),
            ...);
      },
      Plain::Describe());
}

}  // namespace velk::record
