#include "Velocor/ui/ZVResourceStringsDataBinding.h"

#include <libxml/tree.h>

const TOverviewResourceString kOverviewResourceStrings[21] = {
    {"rsProgressTitleCaption", "Zelvo Velocor is starting up"},
    {"rsProgressTitleText",
     "<div>Please wait while a report is generated showing all the ways to increase system performance.</div>"
     "<div>As soon as the process completes, the results will be displayed on this page.</div>"},
    {"rsOverviewTitleCaptionA", "The performance of your system has been optimized"},
    {"rsOverviewTitleCaptionB", "The performance of your system can be optimized"},
    {"rsOverviewTitleTextA",
     "There are <b>no recommendations</b> for increasing your system's performance. Your system configuration is "
     "optimal."},
    {"rsOverviewTitleTextB",
     "There is <b>1 recommendation</b> for increasing the performance of your system. This page gives you an "
     "overview showing the parts of your system that were checked. You will find the detailed recommendation on the "
     "corresponding tab."},
    {"rsOverviewTitleTextC",
     "There are <b>{$1} recommendations</b> for increasing the performance of your system. This page gives you an "
     "overview showing the parts of your system that were checked. You will find the detailed recommendations on the "
     "corresponding tab."},
    {"rsOptHeadNoAdvice", "Your system has been optimized"},
    {"rsOptHeadWithOneAdvice", "1 recommendation available"},
    {"rsOptHeadWithMoreAdvices", "{$1} recommendations available"},
    {"rsQuickOptTitle", "Quick optimization"},
    {"rsQuickOptTextWithNoAdvice", "In this category there are no recommendations for increasing system performance."},
    {"rsQuickOptTextWithOneAdvice",
     "System performance can be increased without restricting important system functionality."},
    {"rsQuickOptTextWithMoreAdvices",
     "System performance can be increased without restricting important system functionality."},
    {"rsPerfAdviserTitle", "Performance advisor"},
    {"rsPerfAdvTextWithNoAdvice", "In this category there are no recommendations for increasing system performance."},
    {"rsPerfAdvTextWithOneAdvice",
     "One of the ways to increase system performance requires you to take steps or make decisions."},
    {"rsPerfAdvTextWithMoreAdvices",
     "{$1} of the ways to increase system performance require you to take steps or make decisions."},
    {"rsOptNoAdvice", "Optimized"},
    {"rsOptSingleAdvice", "1 recommendation"},
    {"rsOptMoreThanOneAdvices", "{$1} recommendations"},
};

TXMLResourceStrings NewResourceStrings() {
  auto doc = TXMLDocument::Create(TXMLResourceStrings::kTagName);
  return TXMLResourceStrings(doc, doc->Root());
}

std::string BuildOverviewResourceStrings() {
  TXMLResourceStrings root = NewResourceStrings();
  xmlDocPtr doc = root.OwnerDocument()->Doc();
  for (const auto& entry : kOverviewResourceStrings) {
    TXMLResourceString_ item = root.Add();
    item.Set_Id(entry.Id);
    const std::string text = entry.Text;
    xmlAddChild(item.Node(), xmlNewCDataBlock(doc, reinterpret_cast<const xmlChar*>(text.data()),
                                              static_cast<int>(text.size())));
  }
  return root.XML();
}
