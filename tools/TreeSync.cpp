// The walk goes down both trees at once through the generic interface, by
// the rows in which the inventory file's writer reads an entity
// (writtenEntity, tools/InventoryJsonValues.h): for each attribute a file
// holds, by kind, the served side is compared with the fresh side and changed
// where it differs. Values compare by value (Zel::sameGenericValue), so that
// comparing builds no text; references by the names on the way up from what
// they name, which is what their paths are made of.
//
// A collection is matched by key: each element of the fresh side is looked
// up in the served side, and the served side is walked only when some of its
// elements were not matched, to remove them. Each collection is so walked
// once, and nothing is built per element but the generic objects of the walk.
#include "tools/TreeSync.h"

#include <malloc.h>

#include <optional>
#include <string>

#include "runtime/EntityRef.h"
#include "runtime/GenericValue.h"
#include "runtime/Type.h"
#include "tools/InventoryJson.h"
#include "tools/InventoryJsonValues.h"

namespace PcieInventory {

namespace {

using Zel::AttrKind;
using Zel::GenericIf;
using Zel::Ptr;
using Zel::ZelAttr;
using namespace inventory_json;

Ptr<GenericIf> get(GenericIf& g, ZelAttr const& a, Ptr<GenericIf const> const& key = nullptr) {
    return g.attributeOp({a.id(), GenericIf::kGet}, key, nullptr);
}

std::uint32_t countOf(GenericIf& g, ZelAttr const& a) {
    return Zel::genericArg<std::uint32_t>(
        g.attributeOp({a.id(), GenericIf::kCount}, nullptr, nullptr).ptr(), "count");
}

bool contains(GenericIf& g, ZelAttr const& a, Ptr<GenericIf const> const& key) {
    return Zel::genericArg<bool>(g.attributeOp({a.id(), GenericIf::kContains}, key, nullptr).ptr(),
                                 "contains");
}

// Whether two references name entities of one path: the same names in the
// same collections up to a root, or both none.
bool samePath(Ptr<GenericIf> const& x, Ptr<GenericIf> const& y) {
    if (!x || !y)
        return !x && !y;
    Zel::Entity const* a = entityOf(*x);
    Zel::Entity const* b = entityOf(*y);
    for (; a && b; a = a->parent(), b = b->parent()) {
        if (a == b)
            return true;
        if (a->name() != b->name() || a->parentAttrId() != b->parentAttrId())
            return false;
    }
    return !a && !b;
}

class Sync {
public:
    SyncCounts counts;

    // Brings served (a root, or an element of collection) to equal fresh.
    void entity(GenericIf& served, GenericIf& fresh, ZelAttr const* collection) {
        BaseViews have(served), want(fresh);
        attributes(served, have, want, writtenEntity(fresh.type(), collection));
    }

    // The references found to differ, set now that every entity exists.
    void references() {
        // The fresh value names an entity of the fresh tree, so it is turned into its path and
        // read back, which finds the mounted entity at that path. When the fresh reference is
        // null, target stays null and the served reference is cleared.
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

    // Every attribute but the constructor arguments (the parent compared
    // them). Reads go through the views of each side; changes through the
    // served entity's own generic object, as any client makes them.
    void attributes(GenericIf& served, BaseViews& have, BaseViews& want,
                    WrittenEntity const& rows) {
        for (std::size_t i = rows.arguments; i < rows.attributes.size(); ++i) {
            WrittenAttribute const& row = rows.attributes[i];
            ZelAttr const& a = *row.attr;
            GenericIf& h = have.at(row.level);
            GenericIf& w = want.at(row.level);
            switch (row.kind) {
                case AttrKind::scalar: scalar(served, h, w, a); break;
                case AttrKind::entityReference:
                    if (!samePath(get(h, a), get(w, a)))
                        references_.push_back({Ptr<GenericIf>(&served), Ptr<GenericIf>(&w), &a});
                    break;
                case AttrKind::instantiatingCollection: children(served, h, w, a); break;
                case AttrKind::valueCollection:
                case AttrKind::valueMap: values(served, h, w, a); break;
                default: break;  // constructor arguments: fixed
            }
        }
    }

    void scalar(GenericIf& served, GenericIf& have, GenericIf& want, ZelAttr const& a) {
        Ptr<GenericIf> v = get(want, a);
        if (Zel::sameGenericValue(get(have, a).ptr(), v.ptr()))
            return;
        served.attributeOp({a.id(), GenericIf::kSet}, nullptr, v);
        ++counts.set;
    }

    static bool sameArguments(BaseViews& have, BaseViews& want, WrittenEntity const& rows) {
        for (std::size_t i = 0; i < rows.arguments; ++i) {
            WrittenAttribute const& row = rows.attributes[i];
            if (!Zel::sameGenericValue(get(have.at(row.level), *row.attr).ptr(),
                                       get(want.at(row.level), *row.attr).ptr()))
                return false;
        }
        return true;
    }

    // A new element of collection a of served, made from fresh's arguments.
    static Ptr<GenericIf> make(GenericIf& served, GenericIf& fresh, ZelAttr const& a) {
        std::vector<Ptr<GenericIf const>> args;
        for (auto const& n : a.elementConstructorArgNames())
            args.push_back(
                fresh.attributeOp({fresh.attributeId(n), GenericIf::kGet}, nullptr, nullptr));
        Ptr<GenericIf::List_> list = new GenericIf::List_(std::move(args));
        Ptr<GenericIf> child = served.attributeOp({a.id(), GenericIf::kSet}, nullptr, list);
        if (!child)
            throw std::runtime_error(a.name().str() + ": the collection made no element");
        return child;
    }

    // Removes from served's collection a the elements whose keys want lacks,
    // once the walk of want has matched `matched` of the `before` that have
    // held.
    void removeUnmatched(GenericIf& served, GenericIf& have, GenericIf& want, ZelAttr const& a,
                         std::uint32_t before, std::uint32_t matched) {
        if (matched == before)
            return;
        std::vector<Ptr<GenericIf const>> absent;
        forEachElement(have, a, [&](Ptr<GenericIf> const&, Ptr<GenericIf const> const& key) {
            if (!contains(want, a, key))
                absent.push_back(key);
        });
        for (auto const& key : absent) {
            served.attributeOp({a.id(), GenericIf::kDel}, key, nullptr);
            ++counts.removed;
        }
    }

    void children(GenericIf& served, GenericIf& have, GenericIf& want, ZelAttr const& a) {
        std::uint32_t const before = countOf(have, a);
        std::uint32_t matched = 0;
        forEachElement(want, a, [&](Ptr<GenericIf> const& e, Ptr<GenericIf const> const& key) {
            WrittenEntity const& rows = writtenEntity(e->type(), &a);
            BaseViews fresh(*e);
            Ptr<GenericIf> child = get(have, a, key);
            std::optional<BaseViews> views;
            if (child) {
                ++matched;
                views.emplace(*child);
                if (!sameArguments(*views, fresh, rows)) {
                    served.attributeOp({a.id(), GenericIf::kDel}, key, nullptr);
                    ++counts.remade;
                    views.reset();
                    child = nullptr;
                }
            } else {
                ++counts.added;
            }
            if (!child) {
                child = make(served, *e, a);
                views.emplace(*child);
            }
            // The walk's own generic objects need not hear of the changes it makes.
            child->hasNotificationActiveIs(false);
            attributes(*child, *views, fresh, rows);
        });
        removeUnmatched(served, have, want, a, before, matched);
    }

    // A value collection (keyed by a member of its values) or a map of
    // values (keyed apart from them).
    void values(GenericIf& served, GenericIf& have, GenericIf& want, ZelAttr const& a) {
        bool const map = Zel::attrKind(a) == AttrKind::valueMap;
        std::uint32_t const before = countOf(have, a);
        std::uint32_t matched = 0;
        forEachElement(want, a, [&](Ptr<GenericIf> const& v, Ptr<GenericIf const> const& key) {
            // An absent key reads as the default value: it is asked first.
            bool const held = contains(have, a, key);
            matched += held;
            if (held && Zel::sameGenericValue(get(have, a, key).ptr(), v.ptr()))
                return;
            if (map) {
                served.attributeOp({a.id(), GenericIf::kSet}, key, v);
            } else {
                served.attributeOp({a.id(), GenericIf::kSet}, nullptr,
                                   a.valueType()->genericIf(v->voidPtrIs(a.valueType()), false));
            }
            ++counts.set;
        });
        removeUnmatched(served, have, want, a, before, matched);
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
        sync.entity(*served[i], *fresh[i], nullptr);
    sync.references();
    return sync.counts;
}

void giveBackFreedMemory() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

}  // namespace PcieInventory
