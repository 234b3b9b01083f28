// The runtime's generic layer: values, their codecs, errors and deferral.
#include <gtest/gtest.h>

#include "runtime/Generic.h"
#include "runtime/GenericValue.h"
#include "runtime/inventory/GenericValues.h"

namespace {

using Zel::GenericIf;
using Zel::GenericIfException;

template <class F>
GenericIfException::Kind kindOf(F&& f) {
    try {
        f();
    } catch (GenericIfException const& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no generic-interface error";
    return GenericIfException::Kind::type;
}

TEST(GenericValue, TypeObjectsMakeValuesFromCopiesAndTexts) {
    std::uint8_t const seven = 7;
    auto v = Zel::Builtin<unsigned char>::_fwkType()->genericIf(&seven, true);
    EXPECT_EQ(Zel::genericArg<std::uint8_t>(v.ptr(), "count"), 7);
    EXPECT_TRUE(v->isConst());
    EXPECT_EQ(v->strRep(), Zel::String8("7"));
    auto zero =
        Zel::Builtin<unsigned int>::_fwkType()->genericIf(static_cast<void const*>(nullptr), false);
    EXPECT_EQ(Zel::genericArg<unsigned>(zero.ptr(), "x"), 0u);

    struct Case {
        Zel::ZelType const* type;
        char const* text;
        char const* strRep;
    } const cases[] = {
        {Zel::Builtin<bool>::_fwkType(), "true", "true"},
        {Zel::Builtin<Zel::String8>::_fwkType(), "'a b'", "'a b'"},
        {Zel::Builtin<Zel::Name>::_fwkType(), "'sw0'", "'sw0'"},
        {Zel::Builtin<unsigned short>::_fwkType(), "65535", "65535"},
        {Inventory::GpioPin::_fwkType_Direction(), "output", "output"},
        {Hardware::SmbusDeviceId::_fwkType(), "0x51", "0x51"},
        {Inventory::GpioPinId::_fwkType(), "12", "12"},
    };
    for (auto const& c : cases) {
        auto g = c.type->genericIf(Zel::String8(c.text), false);
        EXPECT_EQ(g->strRep(), Zel::String8(c.strRep)) << c.text;
        EXPECT_EQ(g->type(), c.type);
    }
    EXPECT_THROW(Zel::Builtin<unsigned short>::_fwkType()->genericIf(Zel::String8("65536"), false),
                 Zel::RangeException);
}

TEST(GenericValue, ReadingAnotherTypeOrNothingIsTheTypeError) {
    auto b = Zel::genericValue(true);
    EXPECT_EQ(kindOf([&] { Zel::genericArg<std::uint8_t>(b.ptr(), "count"); }),
              GenericIfException::Kind::type);
    try {
        Zel::genericArg<std::uint8_t>(nullptr, "count");
        ADD_FAILURE() << "an absent argument was accepted";
    } catch (GenericIfException const& e) {
        EXPECT_STREQ(e.what(), "wrong or missing argument: count");
        EXPECT_EQ(e.detail(), Zel::String8("count"));
        EXPECT_TRUE(e.isA(Zel::ExceptionIds::kGenericIf));
    }
}

TEST(GenericValue, ModifyingAValueIsRefusedConstFirst) {
    auto mutableValue = Zel::genericValue(std::uint8_t{1});
    auto constValue = Zel::genericValue(std::uint8_t{1}, true);
    EXPECT_EQ(kindOf([&] {
                  constValue->attributeOp({0, GenericIf::kSet}, nullptr, nullptr);
              }),
              GenericIfException::Kind::constViolation);
    EXPECT_EQ(kindOf([&] {
                  mutableValue->attributeOp({0, GenericIf::kSet}, nullptr, nullptr);
              }),
              GenericIfException::Kind::opNotSupported);
    EXPECT_TRUE(constValue->clone()->isConst());
}

// A client that records what reaches it.
struct Client : GenericIf {
    Client() : GenericIf(false) {}
    Zel::ZelType const* type() const override { return Zel::Builtin<bool>::_fwkType(); }
    Zel::Ptr<GenericIf> clone() const override { return new Client; }
    std::vector<Zel::AttributeId> heard;
    void onAttribute(Zel::AttributeId id) override { heard.push_back(id); }
    // A change: deferred when a scope collects, else delivered at once.
    void change(Zel::AttributeId id) {
        if (!zelOnAttribute(id, &count))
            onAttribute(id);
    }
    std::uint8_t count = 0;
};

TEST(Deferral, CollectsChangesAndDeliversEachObjectOnce) {
    Zel::Ptr<Client> a = new Client, b = new Client;
    a->change(5);
    EXPECT_EQ(a->heard, std::vector<Zel::AttributeId>{5}) << "no scope: at once";
    a->heard.clear();
    {
        Zel::DeferredNotifications scope;
        a->change(7);
        a->change(7);
        b->change(7);
        b->change(8);
        EXPECT_TRUE(a->heard.empty());
        EXPECT_EQ(scope.pending(), 2u);
        EXPECT_EQ(a->count, 2) << "the caller's counter counts deferred changes";
        EXPECT_EQ(b->zelPendingAttribute(), GenericIf::kAllAttributes) << "two attributes: all";
    }
    EXPECT_EQ(a->heard, std::vector<Zel::AttributeId>{7});
    EXPECT_TRUE(b->heard.empty()) << "the base spells out nothing for 'all'; a type's object does";
    EXPECT_EQ(a->zelPendingAttribute(), 0);
}

TEST(Deferral, ChangesMadeWhileDeliveringGoStraightOut) {
    struct Chained : Client {
        Zel::Ptr<Client> other;
        void onAttribute(Zel::AttributeId id) override {
            Client::onAttribute(id);
            other->change(id + 1);
        }
    };
    Zel::Ptr<Chained> a = new Chained;
    a->other = new Client;
    {
        Zel::DeferredNotifications scope;
        a->change(1);
    }
    EXPECT_EQ(a->other->heard, std::vector<Zel::AttributeId>{2});
}

TEST(List, HoldsItsItemsInOrderAbsentOnesIncluded) {
    Zel::Ptr<GenericIf::List_> list = new GenericIf::List_({Zel::genericValue(1u), nullptr});
    list->itemEnq(Zel::genericValue(true));
    ASSERT_EQ(list->items().size(), 3u);
    EXPECT_EQ(list->items()[1], nullptr);
    auto copy = list->clone();
    auto const* copied = dynamic_cast<GenericIf::List_ const*>(copy.ptr());
    ASSERT_NE(copied, nullptr);
    EXPECT_EQ(copied->items().size(), 3u);
    EXPECT_EQ(list->type()->fullName(), Zel::String8("Zel::GenericList"));
}

}  // namespace
