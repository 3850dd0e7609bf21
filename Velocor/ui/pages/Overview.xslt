<?xml version="1.0" encoding="utf-8"?>
<!-- The overview page: the total of recommendations, and a box each for quick optimization and
     the performance advisor with their category lines, details link and optimize-all button. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
    xmlns:exsl="http://exslt.org/common" exclude-result-prefixes="exsl">

  <xsl:include href="Components.xslt"/>
  <xsl:output method="html" version="4.01" encoding="UTF-8" indent="no"
      doctype-public="-//W3C//DTD HTML 4.01//EN" doctype-system="http://www.w3.org/TR/html4/strict.dtd"/>
  <xsl:strip-space elements="*"/>

  <xsl:variable name="total" select="sum(/overview/data/optimizationSummary/@totalNofAdvices)"/>

  <xsl:template match="/">
    <html>
      <head>
        <title>Overview</title>
        <xsl:call-template name="backgroundStyle"/>
        <xsl:call-template name="pageVariables"/>
        <xsl:call-template name="focusScript"/>
        <xsl:call-template name="pageLinks"/>
      </head>
      <body class="bckMainWindow" onload="initDoc();initOverview()" onmouseup="handleBodyMouseUp()">
        <span id="firstTabEventGenerator" tabindex="1" onfocus="handleGeneratorFocus(false)"></span>
        <div id="backgroundLayer"></div>
        <table id="subPageOverview" cellpadding="0" cellspacing="0">
          <tr>
            <td colspan="2" class="overviewTitleCell">
              <div class="overviewHeader">
                <xsl:call-template name="resourceString">
                  <xsl:with-param name="id">
                    <xsl:choose>
                      <xsl:when test="$total &gt; 0">rsOverviewTitleCaptionB</xsl:when>
                      <xsl:otherwise>rsOverviewTitleCaptionA</xsl:otherwise>
                    </xsl:choose>
                  </xsl:with-param>
                </xsl:call-template>
              </div>
              <div class="overviewTitleText">
                <xsl:call-template name="resourceString">
                  <xsl:with-param name="id">
                    <xsl:choose>
                      <xsl:when test="$total &gt; 1">rsOverviewTitleTextC</xsl:when>
                      <xsl:when test="$total = 1">rsOverviewTitleTextB</xsl:when>
                      <xsl:otherwise>rsOverviewTitleTextA</xsl:otherwise>
                    </xsl:choose>
                  </xsl:with-param>
                  <xsl:with-param name="param1" select="$total"/>
                </xsl:call-template>
              </div>
            </td>
          </tr>
          <tr>
            <td class="quickOptimizationBox">
              <xsl:apply-templates select="/overview/data/optimizationSummary[@id = 'QuickOptSummary']"/>
            </td>
            <td class="performanceAdvisorBox">
              <xsl:apply-templates select="/overview/data/optimizationSummary[@id = 'PerfAdvisorSummary']"/>
            </td>
          </tr>
        </table>
        <span id="lastTabEventGenerator" tabindex="30" onfocus="handleGeneratorFocus(true)"
            style="position:absolute;width:0;height:0;overflow:hidden"></span>
      </body>
    </html>
  </xsl:template>

  <!-- Picks one of three resource-string ids by a count. -->
  <xsl:template name="byCount">
    <xsl:param name="count"/>
    <xsl:param name="none"/>
    <xsl:param name="one"/>
    <xsl:param name="more"/>
    <xsl:call-template name="resourceString">
      <xsl:with-param name="id">
        <xsl:choose>
          <xsl:when test="$count &gt; 1"><xsl:value-of select="$more"/></xsl:when>
          <xsl:when test="$count = 1"><xsl:value-of select="$one"/></xsl:when>
          <xsl:otherwise><xsl:value-of select="$none"/></xsl:otherwise>
        </xsl:choose>
      </xsl:with-param>
      <xsl:with-param name="param1" select="$count"/>
    </xsl:call-template>
  </xsl:template>

  <xsl:template name="executeScript">
    <xsl:param name="actionId"/>
    <xsl:value-of select="concat('javascript:window.external.executeAction(', &quot;'&quot;, $actionId, &quot;'&quot;, ');')"/>
  </xsl:template>

  <xsl:template match="optimizationSummary">
    <xsl:variable name="T" select="number(@totalNofAdvices)"/>
    <xsl:variable name="k" select="count(preceding-sibling::*) + 1"/>
    <xsl:variable name="st" select="$pageStyle/optimizationSummarySytle[@id = current()/@styleId][1]"/>
    <xsl:variable name="detailAction" select="/overview/actions/action[@id = current()/@actBtnDetailId][1]"/>
    <xsl:variable name="detailHref">
      <xsl:call-template name="executeScript"><xsl:with-param name="actionId" select="@actBtnDetailId"/></xsl:call-template>
    </xsl:variable>
    <xsl:call-template name="roundImgContentBox">
      <xsl:with-param name="id" select="@id"/>
      <xsl:with-param name="styleId">
        <xsl:choose>
          <xsl:when test="$T &gt; 0">rcbOverviewPageWithAdvice</xsl:when>
          <xsl:otherwise>rcbOverviewPageNoAdvice</xsl:otherwise>
        </xsl:choose>
      </xsl:with-param>
      <xsl:with-param name="headerContent">
        <span class="optimizationSummaryTitle">
          <xsl:call-template name="resourceString"><xsl:with-param name="id" select="$st/@rsTitleId"/></xsl:call-template>
        </span>
      </xsl:with-param>
      <xsl:with-param name="bodyContent">
        <div class="optimizationSummaryBodyHead">
          <xsl:call-template name="img">
            <xsl:with-param name="width" select="16"/>
            <xsl:with-param name="height" select="16"/>
            <xsl:with-param name="style" select="'vertical-align:middle'"/>
            <xsl:with-param name="src">
              <xsl:choose>
                <xsl:when test="$T &gt; 0"><xsl:value-of select="$st/@titleIconForThereIsAdvices"/></xsl:when>
                <xsl:otherwise><xsl:value-of select="$st/@titleIconForNoAdvices"/></xsl:otherwise>
              </xsl:choose>
            </xsl:with-param>
          </xsl:call-template>
          <xsl:variable name="head">
            <xsl:call-template name="byCount">
              <xsl:with-param name="count" select="$T"/>
              <xsl:with-param name="none" select="$st/@rsHeadNoAdviceId"/>
              <xsl:with-param name="one" select="$st/@rsHeadWidthOneAdviceId"/>
              <xsl:with-param name="more" select="$st/@rsHeadWidthMoreAdvicesId"/>
            </xsl:call-template>
          </xsl:variable>
          <xsl:choose>
            <xsl:when test="$T &gt; 0">
              <a class="optimizationSummaryBodyHeadNotOptimized" href="{$detailHref}" tabindex="{10 * $k}">
                <xsl:copy-of select="$head"/>
              </a>
            </xsl:when>
            <xsl:otherwise>
              <span class="optimizationSummaryBodyHeadOptimized"><xsl:copy-of select="$head"/></span>
            </xsl:otherwise>
          </xsl:choose>
        </div>
        <div class="optimizationSummaryBodyText">
          <xsl:call-template name="byCount">
            <xsl:with-param name="count" select="$T"/>
            <xsl:with-param name="none" select="$st/@rsOptTextWithNoAdviceId"/>
            <xsl:with-param name="one" select="$st/@rsOptTextWidthOneAdviceId"/>
            <xsl:with-param name="more" select="$st/@rsOptTextWithMoreAdvicesId"/>
          </xsl:call-template>
        </div>
        <div id="{concat(@id, '.OptionalContent')}" class="optimizationSummaryOptionalContent">
          <xsl:apply-templates select="optimizationCategory">
            <xsl:with-param name="st" select="$st"/>
            <xsl:with-param name="k" select="$k"/>
          </xsl:apply-templates>
        </div>
      </xsl:with-param>
      <xsl:with-param name="footerContent">
        <table class="optimizationSummaryFooter" cellpadding="0" cellspacing="0">
          <tr>
            <td class="optimizationSummaryDetails">
              <a id="{concat(@id, '.detailsLink')}" class="optimizationSummaryDetailsLink" href="{$detailHref}"
                  tabindex="{10 * $k + 8}">
                <xsl:choose>
                  <xsl:when test="string($detailAction/@caption) != ''"><xsl:value-of select="$detailAction/@caption"/></xsl:when>
                  <xsl:otherwise>
                    <xsl:call-template name="resourceString">
                      <xsl:with-param name="id" select="$detailAction/@rsCaptionId"/>
                    </xsl:call-template>
                  </xsl:otherwise>
                </xsl:choose>
              </a>
            </td>
            <td class="optimizationSummaryButton">
              <xsl:call-template name="ZVButton">
                <xsl:with-param name="id" select="concat(@id, '.Button1')"/>
                <xsl:with-param name="actionId" select="@actBtnOptimizeAllId"/>
                <xsl:with-param name="captionCssClassName" select="'OptimizeAllButton'"/>
                <xsl:with-param name="tabindex" select="10 * $k + 9"/>
              </xsl:call-template>
            </td>
          </tr>
        </table>
      </xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="optimizationCategory">
    <xsl:param name="st"/>
    <xsl:param name="k"/>
    <xsl:variable name="N" select="number(@nofAdvices)"/>
    <xsl:variable name="result">
      <xsl:call-template name="byCount">
        <xsl:with-param name="count" select="$N"/>
        <xsl:with-param name="none" select="$st/@rsOptNoAdviceId"/>
        <xsl:with-param name="one" select="$st/@rsOptSingleAdviceId"/>
        <xsl:with-param name="more" select="$st/@rsOptMoreThanOneAdvicesId"/>
      </xsl:call-template>
    </xsl:variable>
    <div id="{@id}" class="optimizationCategory">
      <xsl:call-template name="img">
        <xsl:with-param name="width" select="16"/>
        <xsl:with-param name="height" select="16"/>
        <xsl:with-param name="style" select="'vertical-align:middle'"/>
        <xsl:with-param name="src" select="concat('Pacemoor/', @iconSrc)"/>
      </xsl:call-template>
      <span class="optimizationCategoryCaption"><xsl:value-of select="@caption"/></span>
      <xsl:choose>
        <xsl:when test="$N &gt; 0">
          <a class="optimizationCategoryResultNotOptimized" href="{concat('javascript:', @onClick)}"
              tabindex="{10 * $k + count(preceding-sibling::optimizationCategory) + 1}">
            <xsl:copy-of select="$result"/>
          </a>
        </xsl:when>
        <xsl:otherwise>
          <span class="optimizationCategoryResultOptimized"><xsl:copy-of select="$result"/></span>
        </xsl:otherwise>
      </xsl:choose>
    </div>
  </xsl:template>

</xsl:stylesheet>
