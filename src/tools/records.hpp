/*
 * Defines the API records as plain structs and, in a second part, tells the JSON decoder which key
 * fills which member. The structs have no behaviour of their own; the tools read their members
 * directly. Each Fields specialisation holds a name and a tuple of key and member pairs, and
 * stands in platform::json because a template has to be specialised in a namespace that encloses
 * it. A new value therefore takes two changes: the member in the struct and its pair in the
 * matching list. A member without a pair keeps its default.
 */
#pragma once

// The Basecamp records the tools read, with their JSON keys. Missing keys and null leave a field
// empty; a value of the wrong JSON type fails the decoding.

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "platform/json.hpp"

namespace tools {

// One entry of a project's dock, found by Name through dockURL and findDockID.
struct DockItem {
  std::string Name;
  std::int64_t ID = 0;
  // The address that a tool requests, whereas AppURL is the kind of link the reports print.
  std::string URL;
  std::string AppURL;
  // False unless the record says otherwise, so an item without the key is not found by dockURL.
  bool Enabled = false;
};

// A project; DockList is how its dock is read.
template <class DockList>
struct ProjectRecord {
  // 0 stands for no ID; getProject refuses it as an argument.
  std::int64_t ID = 0;
  std::string Name;
  std::string Description;
  // toolListProjects compares this for equality with the status asked for, so upper and lower case
  // matter.
  std::string Status;
  std::string AppURL;
  std::string CreatedAt;
  std::string UpdatedAt;
  // A vector of items in Project, which dockURL and findDockID search; ProjectListing uses the
  // skimmed form, so a listed project cannot be handed to them.
  DockList Dock;
};

using Project = ProjectRecord<std::vector<DockItem>>;

// A project as the project lists read it: the dock is checked but not kept, so that a listing
// holds no more than it reports.
using ProjectListing = ProjectRecord<platform::json::Skimmed<DockItem>>;

// The to-do set record: only where its lists are.
struct TodoSet {
  std::string TodolistsURL;
};

// A short reference to the bucket a record belongs to. In the address that toolMessages builds,
// the bucket number is the project's ID.
struct BucketRef {
  std::int64_t ID = 0;
  std::string Name;
};

// Name and Title are separate keys of the record, and either can be empty.
struct TodoList {
  std::int64_t ID = 0;
  std::string Name;
  std::string Title;
  std::string Description;
  std::string URL;
  std::string TodosURL;
  std::string AppURL;
  BucketRef Bucket;
};

struct Person {
  std::string Name;
  std::string Email;
};

struct ParentRef {
  std::int64_t ID = 0;
  std::string Title;
  std::string URL;
};

// Dates and times stay the text that was received, and an empty string means that the key was
// missing or null. Code that needs to calculate with them has to parse them first.
struct Todo {
  std::int64_t ID = 0;
  std::string Content;
  std::string Description;
  // A record without this key reads as not completed.
  bool Completed = false;
  std::string DueOn;
  std::string StartsOn;
  std::string AppURL;
  std::string CreatedAt;
  std::string UpdatedAt;
  // Empty when the key is missing or null, so a loop over it needs no extra check.
  std::vector<Person> Assignees;
  BucketRef Bucket;
  ParentRef Parent;
};

// Who created a post or event: only the name is read.
struct PersonName {
  std::string Name;
};

// The message board record: only where its posts are.
struct MessageBoard {
  std::string MessagesURL;
};

// toolMessages holds whole records of this type while it walks, which is why it bounds how many it
// keeps.
struct Message {
  std::int64_t ID = 0;
  std::string Subject;
  std::string Content;
  std::string AppURL;
  // toolMessages orders posts by this text, character by character, so the order follows time only
  // as far as the texts share one format and offset.
  std::string CreatedAt;
  std::string UpdatedAt;
  PersonName Creator;
  BucketRef Bucket;
};

// Any of the descriptive texts can be empty. toolActivity takes its title from the first non-empty
// one of Title, SummaryExcerpt, Action, Target and Kind.
struct Event {
  std::int64_t ID = 0;
  std::string Kind;
  std::string Action;
  std::string Target;
  std::string Title;
  std::string SummaryExcerpt;
  // Parsed as RFC 3339 for the cutoff in toolActivity; a text that does not parse leaves the event
  // in the report.
  std::string CreatedAt;
  std::string AppURL;
  PersonName Creator;
  BucketRef Bucket;
};

}  // namespace tools

namespace platform::json {

// Each pair names its member through a member pointer, so renaming or removing a member without
// changing the list fails to compile.
template <>
struct Fields<tools::DockItem> {
  static constexpr std::string_view name = "DockItem";
  static constexpr auto list =
      std::tuple{field("name", &tools::DockItem::Name), field("id", &tools::DockItem::ID),
                 field("url", &tools::DockItem::URL), field("app_url", &tools::DockItem::AppURL),
                 field("enabled", &tools::DockItem::Enabled)};
};

// One partial specialisation serves both Project and ProjectListing, so a key added here is read
// by both. Only the type of the dock member differs between them.
template <class DockList>
struct Fields<tools::ProjectRecord<DockList>> {
  using Record = tools::ProjectRecord<DockList>;
  static constexpr std::string_view name = "Project";
  static constexpr auto list = std::tuple{
      field("id", &Record::ID),
      field("name", &Record::Name),
      field("description", &Record::Description),
      field("status", &Record::Status),
      field("app_url", &Record::AppURL),
      field("created_at", &Record::CreatedAt),
      field("updated_at", &Record::UpdatedAt),
      field("dock", &Record::Dock),
  };
};

// A single pair still goes into a tuple, so that list has the same shape for every record.
template <>
struct Fields<tools::TodoSet> {
  static constexpr std::string_view name = "TodoSet";
  static constexpr auto list = std::tuple{field("todolists_url", &tools::TodoSet::TodolistsURL)};
};

// Named after the "bucket" key under which to-do lists, to-dos, messages and events hold it.
template <>
struct Fields<tools::BucketRef> {
  static constexpr std::string_view name = "Bucket";
  static constexpr auto list =
      std::tuple{field("id", &tools::BucketRef::ID), field("name", &tools::BucketRef::Name)};
};

template <>
struct Fields<tools::TodoList> {
  static constexpr std::string_view name = "TodoList";
  static constexpr auto list = std::tuple{
      field("id", &tools::TodoList::ID),
      field("name", &tools::TodoList::Name),
      field("title", &tools::TodoList::Title),
      field("description", &tools::TodoList::Description),
      field("url", &tools::TodoList::URL),
      field("todos_url", &tools::TodoList::TodosURL),
      field("app_url", &tools::TodoList::AppURL),
      field("bucket", &tools::TodoList::Bucket),
  };
};

// The key for Email is "email_address", not the member's own name.
template <>
struct Fields<tools::Person> {
  static constexpr std::string_view name = "Person";
  static constexpr auto list = std::tuple{field("name", &tools::Person::Name),
                                          field("email_address", &tools::Person::Email)};
};

template <>
struct Fields<tools::ParentRef> {
  static constexpr std::string_view name = "Parent";
  static constexpr auto list =
      std::tuple{field("id", &tools::ParentRef::ID), field("title", &tools::ParentRef::Title),
                 field("url", &tools::ParentRef::URL)};
};

// Assignees, bucket and parent are nested records, each with its own key list above.
template <>
struct Fields<tools::Todo> {
  static constexpr std::string_view name = "Todo";
  static constexpr auto list = std::tuple{
      field("id", &tools::Todo::ID),
      field("content", &tools::Todo::Content),
      field("description", &tools::Todo::Description),
      field("completed", &tools::Todo::Completed),
      field("due_on", &tools::Todo::DueOn),
      field("starts_on", &tools::Todo::StartsOn),
      field("app_url", &tools::Todo::AppURL),
      field("created_at", &tools::Todo::CreatedAt),
      field("updated_at", &tools::Todo::UpdatedAt),
      field("assignees", &tools::Todo::Assignees),
      field("bucket", &tools::Todo::Bucket),
      field("parent", &tools::Todo::Parent),
  };
};

// Named after the "creator" key under which messages and events hold it.
template <>
struct Fields<tools::PersonName> {
  static constexpr std::string_view name = "Creator";
  static constexpr auto list = std::tuple{field("name", &tools::PersonName::Name)};
};

template <>
struct Fields<tools::MessageBoard> {
  static constexpr std::string_view name = "MessageBoard";
  static constexpr auto list = std::tuple{field("messages_url", &tools::MessageBoard::MessagesURL)};
};

template <>
struct Fields<tools::Message> {
  static constexpr std::string_view name = "Message";
  static constexpr auto list = std::tuple{
      field("id", &tools::Message::ID),
      field("subject", &tools::Message::Subject),
      field("content", &tools::Message::Content),
      field("app_url", &tools::Message::AppURL),
      field("created_at", &tools::Message::CreatedAt),
      field("updated_at", &tools::Message::UpdatedAt),
      field("creator", &tools::Message::Creator),
      field("bucket", &tools::Message::Bucket),
  };
};

// Pairs are matched by key and member, not by position, but both are strings here in most rows: a
// swapped pair would still compile and fill the wrong member.
template <>
struct Fields<tools::Event> {
  static constexpr std::string_view name = "Event";
  static constexpr auto list = std::tuple{
      field("id", &tools::Event::ID),
      field("kind", &tools::Event::Kind),
      field("action", &tools::Event::Action),
      field("target", &tools::Event::Target),
      field("title", &tools::Event::Title),
      field("summary_excerpt", &tools::Event::SummaryExcerpt),
      field("created_at", &tools::Event::CreatedAt),
      field("app_url", &tools::Event::AppURL),
      field("creator", &tools::Event::Creator),
      field("bucket", &tools::Event::Bucket),
  };
};

}  // namespace platform::json
