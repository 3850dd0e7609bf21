#pragma once
// Tests in the real web engine: the value of a script in a view's page.
#include <QTest>
#include <QVariant>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <gtest/gtest.h>

inline QVariant Evaluate(QWebEngineView& view, const QString& code) {
  QVariant result;
  bool done = false;
  view.page()->runJavaScript(code, [&](const QVariant& v) {
    result = v;
    done = true;
  });
  EXPECT_TRUE(QTest::qWaitFor([&] { return done; }, 10000));
  return result;
}
