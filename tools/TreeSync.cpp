// The walk goes down both trees at once through the generic interface: for
// each attribute an inventory file holds, by kind, the served side is compared
// with the fresh side and changed where it differs. Values are compared by the
// text the file would hold for them, so that what the walk leaves equal prints
// equal.
#include "tools/TreeSync.h"

#include <string>
#include <unordered_map>

#include "runtime/EntityRef.h"
#include "runtime/Type.h"
#include "tools/InventoryJson.h"

namespace PcieInventory {

namespace {

using Zel::AttrKind;
using Zel::GenericIf;
using Zel::Ptr;
using Zel::ZelAttr;

Zel::Entity* entityOf(GenericIf const& g) {
    return static_cast<Zel::Entity*>(const_cast<void*>(g.voidPtrIs(Zel::Entity::_fwkType())));
}

Ptr<GenericIf> get(GenericIf& g, ZelAttr const& a, Ptr<GenericIf const> const& key = nullptr) {
    return g.attributeOp({a.id(), GenericIf::kGet}, key, nullptr);
}

std::string textOf(Ptr<GenericIf> const& v) {
    return scalarJsonText(v.ptr());
}

// The text of a reference: its entity's path, or null.
std::string referenceText(Ptr<GenericIf> const& v) {
    return v ? v->strRep().str() : std::string();
}

struct Element {
    Ptr<GenericIf const> key;
    Ptr<GenericIf> value;
};

// The elements of a collection by the text of their key.
std::unordered_map<std::string, Element> elementsOf(GenericIf& g, ZelAttr const& a) {
    std::unordered_map<std::string, Element> out;
    forEachElement(g, a, [&](Ptr<GenericIf> const& v, Ptr<GenericIf const> const& k) {
        out.emplace(k->strRep().str(), Element{k, v});
    });
    return out;
}

class Sync {
public:
    SyncCounts counts;

    void entity(GenericIf& served, GenericIf& fresh) {
        for (auto const& a : shownAttributes(fresh.type())) {
            switch (Zel::attrKind(*a)) {
                case AttrKind::scalar: scalar(served, fresh, *a); break;
                case AttrKind::entityReference:
                    if (referenceText(get(served, *a)) != referenceText(get(fresh, *a)))
                        references_.push_back({Ptr<GenericIf>(&served), Ptr<GenericIf>(&fresh), a});
                    break;
                case AttrKind::instantiatingCollection: children(served, fresh, *a); break;
                case AttrKind::valueCollection: values(served, fresh, *a); break;
                case AttrKind::valueMap: valueMap(served, fresh, *a); break;
                default: break;  // constructor arguments: fixed, compared by the parent
            }
        }
    }

    // The references found to differ, set now that every entity exists.
    void references() {
        for (auto const& r : references_) {
            Ptr<GenericIf> v = get(*r.fresh, *r.attr);
            Ptr<Zel::Entity> target;
            if (v)
                target = Zel::strepToValue<Ptr<Zel::Entity>>(v->strRep());
            r.served->attributeOp({r.attr->id(), GenericIf::kSet}, nullptr,
                                  Zel::ZelType::genericIf(target.ptr(), false));
            ++counts.set;
        }
    }

private:
    struct Reference {
        Ptr<GenericIf> served;
        Ptr<GenericIf> fresh;
        Ptr<ZelAttr const> attr;
    };

    void scalar(GenericIf& served, GenericIf& fresh, ZelAttr const& a) {
        Ptr<GenericIf> want = get(fresh, a);
        if (textOf(get(served, a)) == textOf(want))
            return;
        served.attributeOp({a.id(), GenericIf::kSet}, nullptr, want);
        ++counts.set;
    }

    // The constructor arguments of an element of collection a, as generic
    // values in order.
    static std::vector<Ptr<GenericIf const>> arguments(GenericIf& element, ZelAttr const& a) {
        std::vector<Ptr<GenericIf const>> out;
        for (auto const& n : a.elementConstructorArgNames())
            out.push_back(
                element.attributeOp({element.attributeId(n), GenericIf::kGet}, nullptr, nullptr));
        return out;
    }
    static bool sameArguments(std::vector<Ptr<GenericIf const>> const& x,
                              std::vector<Ptr<GenericIf const>> const& y) {
        if (x.size() != y.size())
            return false;
        for (std::size_t i = 0; i < x.size(); ++i) {
            if (scalarJsonText(x[i].ptr()) != scalarJsonText(y[i].ptr()))
                return false;
        }
        return true;
    }

    // Removes from served's collection a the elements whose keys fresh lacks.
    template <class Elements>
    void removeAbsent(GenericIf& served, ZelAttr const& a, Elements const& want,
                      Elements const& have) {
        for (auto const& [k, e] : have) {
            if (!want.contains(k)) {
                served.attributeOp({a.id(), GenericIf::kDel}, e.key, nullptr);
                ++counts.removed;
            }
        }
    }

    void children(GenericIf& served, GenericIf& fresh, ZelAttr const& a) {
        auto want = elementsOf(fresh, a);
        auto have = elementsOf(served, a);
        removeAbsent(served, a, want, have);
        for (auto const& [k, e] : want) {
            auto const args = arguments(*e.value, a);
            auto it = have.find(k);
            Ptr<GenericIf> child;
            if (it != have.end()) {
                if (sameArguments(arguments(*it->second.value, a), args)) {
                    child = it->second.value;
                } else {
                    served.attributeOp({a.id(), GenericIf::kDel}, it->second.key, nullptr);
                    ++counts.remade;
                }
            } else {
                ++counts.added;
            }
            if (!child) {
                Ptr<GenericIf::List_> list = new GenericIf::List_(args);
                child = served.attributeOp({a.id(), GenericIf::kSet}, nullptr, list);
                if (!child)
                    throw std::runtime_error(a.name().str() + ": the collection made no element");
            }
            // The walk's own generic objects need not hear of the changes it makes.
            child->hasNotificationActiveIs(false);
            entity(*child, *e.value);
        }
    }

    void values(GenericIf& served, GenericIf& fresh, ZelAttr const& a) {
        auto want = elementsOf(fresh, a);
        auto have = elementsOf(served, a);
        removeAbsent(served, a, want, have);
        for (auto const& [k, e] : want) {
            auto it = have.find(k);
            if (it != have.end() && it->second.value->strRep() == e.value->strRep())
                continue;
            served.attributeOp({a.id(), GenericIf::kSet}, nullptr,
                               a.valueType()->genericIf(e.value->voidPtrIs(a.valueType()), false));
            ++counts.set;
        }
    }

    void valueMap(GenericIf& served, GenericIf& fresh, ZelAttr const& a) {
        auto want = elementsOf(fresh, a);
        auto have = elementsOf(served, a);
        removeAbsent(served, a, want, have);
        for (auto const& [k, e] : want) {
            auto it = have.find(k);
            if (it != have.end() && textOf(it->second.value) == textOf(e.value))
                continue;
            served.attributeOp({a.id(), GenericIf::kSet}, e.key, e.value);
            ++counts.set;
        }
    }

    std::vector<Reference> references_;
};

}  // namespace

SyncCounts syncTrees(std::vector<Ptr<GenericIf>> const& served,
                     std::vector<Ptr<GenericIf>> const& fresh) {
    auto describe = [](std::vector<Ptr<GenericIf>> const& roots) {
        std::string out;
        for (auto const& r : roots)
            out += (out.empty() ? "" : ", ") + r->type()->displayName().str() + " '" +
                   entityOf(*r)->name().str() + "'";
        return out.empty() ? std::string("none") : out;
    };
    bool same = served.size() == fresh.size();
    for (std::size_t i = 0; same && i < served.size(); ++i)
        same = served[i]->type() == fresh[i]->type() &&
               entityOf(*served[i])->name() == entityOf(*fresh[i])->name();
    if (!same)
        throw RootsDiffer("the roots are " + describe(fresh) + " where " + describe(served) +
                          " are served: a running publisher keeps its roots; restart it to serve "
                          "other roots");
    Sync sync;
    for (std::size_t i = 0; i < served.size(); ++i)
        sync.entity(*served[i], *fresh[i]);
    sync.references();
    return sync.counts;
}

}  // namespace PcieInventory
