<?xml version="1.0" encoding="utf-8"?>
<!-- The header of Velocor's window (logo, tool buttons, tabs) from the filled navigation template. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="html" encoding="utf-8" doctype-public="-//W3C//DTD HTML 4.01 Transitional//EN"/>
  <xsl:strip-space elements="*"/>

  <!-- A named base location: the href of the path named by relativeTo, then its own href. -->
  <xsl:template name="path">
    <xsl:param name="id"/>
    <xsl:variable name="p" select="/nav/paths/path[@id = $id][1]"/>
    <xsl:choose>
      <xsl:when test="$p/@relativeTo">
        <xsl:value-of select="concat(/nav/paths/path[@id = $p/@relativeTo][1]/@href, $p/@href)"/>
      </xsl:when>
      <xsl:otherwise><xsl:value-of select="$p/@href"/></xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <xsl:variable name="iconPath"><xsl:call-template name="path"><xsl:with-param name="id" select="'IconDir'"/></xsl:call-template></xsl:variable>
  <xsl:variable name="imgPath"><xsl:call-template name="path"><xsl:with-param name="id" select="'IMGDir'"/></xsl:call-template></xsl:variable>
  <xsl:variable name="jsPath"><xsl:call-template name="path"><xsl:with-param name="id" select="'JSDir'"/></xsl:call-template></xsl:variable>
  <xsl:variable name="cssPath"><xsl:call-template name="path"><xsl:with-param name="id" select="'CSSDir'"/></xsl:call-template></xsl:variable>
  <xsl:variable name="tabs" select="/nav/tabs"/>
  <xsl:variable name="activeTabId" select="string(/nav/tabs/@activeTabId)"/>
  <xsl:variable name="images" select="/nav/style/images"/>

  <!-- A text with its access key marked by "&": the part before, the key in its span, the rest. -->
  <xsl:template name="accessKeyLabel">
    <xsl:param name="text"/>
    <xsl:param name="id"/>
    <xsl:param name="for"/>
    <xsl:param name="class"/>
    <xsl:variable name="marked" select="contains($text, '&amp;')"/>
    <xsl:variable name="rest" select="substring-after($text, '&amp;')"/>
    <label id="{$id}" for="{$for}">
      <xsl:if test="$class != ''"><xsl:attribute name="class"><xsl:value-of select="$class"/></xsl:attribute></xsl:if>
      <xsl:if test="$marked and $rest != ''"><xsl:attribute name="accesskey"><xsl:value-of select="substring($rest, 1, 1)"/></xsl:attribute></xsl:if>
      <xsl:choose>
        <xsl:when test="$marked"><xsl:value-of select="substring-before($text, '&amp;')"/></xsl:when>
        <xsl:otherwise><xsl:value-of select="$text"/></xsl:otherwise>
      </xsl:choose>
      <span id="{$id}.accel" accelchar="true" style="text-decoration: none;"><xsl:if test="$marked"><xsl:value-of select="substring($rest, 1, 1)"/></xsl:if></span>
      <xsl:if test="$marked"><xsl:value-of select="substring($rest, 2)"/></xsl:if>
    </label>
  </xsl:template>

  <xsl:template name="stateClasses">
    <xsl:param name="state"/>
    <xsl:param name="image"/>
    <xsl:text>.nav_tab_</xsl:text><xsl:value-of select="$state"/><xsl:text>_l { background-image: url('</xsl:text><xsl:value-of select="concat($imgPath, $image/@leftSrc)"/><xsl:text>'); }&#10;</xsl:text>
    <xsl:text>.nav_tab_</xsl:text><xsl:value-of select="$state"/><xsl:text>_m { background-image: url('</xsl:text><xsl:value-of select="concat($imgPath, $image/@middleSrc)"/><xsl:text>'); }&#10;</xsl:text>
    <xsl:text>.nav_tab_</xsl:text><xsl:value-of select="$state"/><xsl:text>_r { background-image: url('</xsl:text><xsl:value-of select="concat($imgPath, $image/@rightSrc)"/><xsl:text>'); }&#10;</xsl:text>
  </xsl:template>

  <xsl:template match="/">
    <html>
      <head>
        <title>Navigation</title>
        <link rel="stylesheet" type="text/css" href="{$cssPath}TabbedNavigation.css"/>
        <style type="text/css">
          <xsl:text>body, td, div, span, label { font-family: </xsl:text>
          <xsl:choose>
            <xsl:when test="/nav/style/@UIScheme = 'ui2000XP'">Tahoma</xsl:when>
            <xsl:otherwise>Segoe UI, Tahoma</xsl:otherwise>
          </xsl:choose>
          <xsl:text>; font-size: 12px; }&#10;</xsl:text>
          <xsl:call-template name="stateClasses"><xsl:with-param name="state" select="'normal'"/><xsl:with-param name="image" select="$images/tabNormal"/></xsl:call-template>
          <xsl:call-template name="stateClasses"><xsl:with-param name="state" select="'disabled'"/><xsl:with-param name="image" select="$images/tabDisabled"/></xsl:call-template>
          <xsl:call-template name="stateClasses"><xsl:with-param name="state" select="'selected'"/><xsl:with-param name="image" select="$images/tabSelected"/></xsl:call-template>
          <xsl:call-template name="stateClasses"><xsl:with-param name="state" select="'hover'"/><xsl:with-param name="image" select="$images/tabHover"/></xsl:call-template>
        </style>
        <script type="text/javascript" src="{$jsPath}TabbedNavigation.js"></script>
      </head>
      <body onload="initNav(document.getElementById('Tabs').getAttribute('activeTabId'))">
        <div id="firstTabEventGenerator" tabindex="1" onfocus="selectPrevControl()"></div>
        <div id="mainWindow" style="position: absolute; left: 0px; top: 0px; width: 100%; z-index: -1;">
          <table cellpadding="0" cellspacing="0" border="0" width="100%">
            <tr>
              <td id="backgroundL"><img id="backgroundImgL" src="{$imgPath}{$images/background/@leftSrc}" alt=""/></td>
              <td id="backgroundM" width="100%" style="background-image: url('{$imgPath}{$images/background/@middleSrc}'); background-repeat: repeat-x;"><img id="backgroundImgM" src="{$imgPath}{$images/background/@middleSrc}" style="width: 100%;" alt=""/></td>
              <td id="backgroundR"><img id="backgroundImgR" src="{$imgPath}{$images/background/@rightSrc}" alt=""/></td>
            </tr>
          </table>
        </div>
        <div id="dvMain" style="position: relative; z-index: 1; width: 100%;">
          <table cellpadding="0" cellspacing="0" border="0" width="100%">
            <tr>
              <td id="logoCell" valign="top" style="width: 100px; height: 96px; padding-left: 20px;">
                <xsl:apply-templates select="/nav/header/logo"/>
              </td>
              <td></td>
              <td id="buttonsCell" align="right" valign="top" style="padding-right: 10px;">
                <table id="buttonsBar" cellpadding="0" cellspacing="0" border="0">
                  <tr><xsl:apply-templates select="/nav/header/buttons/button"/></tr>
                </table>
              </td>
            </tr>
            <tr>
              <td colspan="3" valign="bottom" style="padding-left: {$tabs/@leftMargin}px;">
                <table id="Tabs" activeTabId="{$activeTabId}" hoveredTabId="{$activeTabId}" cellpadding="0" cellspacing="0" border="0">
                  <tr><xsl:apply-templates select="$tabs/tab"/></tr>
                </table>
              </td>
            </tr>
          </table>
        </div>
        <!-- Behind the buttons and never the target of the mouse: the button under it takes the click. -->
        <table id="ButtonHoverRoundRect" class="fadeEffect" cellpadding="0" cellspacing="0" border="0" style="position: absolute; z-index: 0; pointer-events: none; display: none; opacity: 0;">
          <tr>
            <td style="width: 4px; height: 3px;"><img src="{$imgPath}TabbedNavToolButton_hover_tl.png" style="width: 4px; height: 3px;" alt=""/></td>
            <td><img src="{$imgPath}TabbedNavToolButton_hover_tm.png" style="width: 100%; height: 3px;" alt=""/></td>
            <td style="width: 4px; height: 3px;"><img src="{$imgPath}TabbedNavToolButton_hover_tr.png" style="width: 4px; height: 3px;" alt=""/></td>
          </tr>
          <tr>
            <td><img id="ButtonHoverRoundRect.ml" src="{$imgPath}TabbedNavToolButton_hover_ml.png" style="width: 4px; height: 0px;" alt=""/></td>
            <td><img id="ButtonHoverRoundRect.mm" src="{$imgPath}TabbedNavToolButton_hover_mm.png" style="width: 100%; height: 0px;" alt=""/></td>
            <td><img id="ButtonHoverRoundRect.mr" src="{$imgPath}TabbedNavToolButton_hover_mr.png" style="width: 4px; height: 0px;" alt=""/></td>
          </tr>
          <tr>
            <td><img src="{$imgPath}TabbedNavToolButton_hover_bl.png" style="width: 4px; height: 3px;" alt=""/></td>
            <td><img src="{$imgPath}TabbedNavToolButton_hover_bm.png" style="width: 100%; height: 3px;" alt=""/></td>
            <td><img src="{$imgPath}TabbedNavToolButton_hover_br.png" style="width: 4px; height: 3px;" alt=""/></td>
          </tr>
        </table>
        <div id="lastTabEventGenerator" tabindex="29" onfocus="selectNextControl()" style="width: 0px; height: 0px; overflow: hidden;"></div>
      </body>
    </html>
  </xsl:template>

  <xsl:template match="logo">
    <table cellpadding="0" cellspacing="0" border="0">
      <tr>
        <td valign="top"><img id="logo.icon" src="{$iconPath}{icon/@src}" width="{icon/@width}" height="{icon/@height}" alt=""/></td>
        <td valign="top" style="padding-left: 8px;">
          <div id="logo.title" class="logo_title"><xsl:value-of select="title"/></div>
          <div id="logo.name" class="logo_name" style="white-space: nowrap;"><xsl:value-of select="name"/></div>
        </td>
      </tr>
    </table>
  </xsl:template>

  <xsl:template match="button">
    <td>
      <table id="{@id}" action="{@action}" title="{@hint}" cellpadding="0" cellspacing="0" border="0"
             onclick="triggerHostButtonClick(this, event)" onmouseenter="handleButtonMouseEnter(this)"
             onmouseleave="handleButtonMouseLeave(this)" onmousedown="handleButtonMouseDown(this, event)"
             onmouseup="handleButtonMouseUp(this, event)" onkeypress="handleButtonKeyPress(this, event)">
        <tr>
          <td><img id="{@id}.icon" src="{$iconPath}{@icon}" width="{@iconWidth}" height="{@iconHeight}" alt=""/></td>
          <td id="{@id}.td">
            <div id="{@id}.Caption" class="button_normal" tabindex="{20 + position()}" onfocus="handleButtonFocus(this)" onblur="handleButtonBlur(this)">
              <xsl:if test="string(@caption) != ''">
                <xsl:call-template name="accessKeyLabel">
                  <xsl:with-param name="text" select="string(@caption)"/>
                  <xsl:with-param name="id" select="concat(@id, '.label')"/>
                  <xsl:with-param name="for" select="concat(@id, '.Caption')"/>
                </xsl:call-template>
              </xsl:if>
            </div>
          </td>
        </tr>
      </table>
    </td>
  </xsl:template>

  <xsl:template match="tab">
    <xsl:variable name="state">
      <xsl:choose>
        <xsl:when test="@enabled = 'false' or @enabled = 'False'">disabled</xsl:when>
        <xsl:when test="(@enabled = 'true' or @enabled = 'True') and @id = $activeTabId">selected</xsl:when>
        <xsl:otherwise>normal</xsl:otherwise>
      </xsl:choose>
    </xsl:variable>
    <xsl:variable name="prev">
      <xsl:choose>
        <xsl:when test="preceding-sibling::tab"><xsl:value-of select="preceding-sibling::tab[1]/@id"/></xsl:when>
        <xsl:otherwise><xsl:value-of select="../tab[last()]/@id"/></xsl:otherwise>
      </xsl:choose>
    </xsl:variable>
    <xsl:variable name="next">
      <xsl:choose>
        <xsl:when test="following-sibling::tab"><xsl:value-of select="following-sibling::tab[1]/@id"/></xsl:when>
        <xsl:otherwise><xsl:value-of select="../tab[1]/@id"/></xsl:otherwise>
      </xsl:choose>
    </xsl:variable>
    <td id="{@id}" class="nav_tab_{$state}" appData="{@appData}" enabled="{@enabled}" prevTabId="{$prev}" nextTabId="{$next}"
        onkeypress="handleTabKeyPress(this, event)" onkeydown="handleTabKeyDown(this, event)"
        onmouseenter="handleTabMouseEnter(this)" onmouseleave="handleTabMouseLeave(this)"
        onmousedown="handleTabMouseDown(this, event)" onclick="handleTabClick(this)">
      <xsl:attribute name="active">
        <xsl:choose>
          <xsl:when test="@id = $activeTabId">true</xsl:when>
          <xsl:otherwise>false</xsl:otherwise>
        </xsl:choose>
      </xsl:attribute>
      <table cellpadding="0" cellspacing="0" border="0">
        <tr>
          <td id="{@id}.l" class="nav_tab_{$state}_l" style="width: {$tabs/@tabLeftWidth}px; height: {$tabs/@tabHeight}px;"></td>
          <td id="{@id}.m" class="nav_tab_{$state}_m">
            <div id="{@id}.CaptionCont" class="nav_caption_{$state}" tabId="{@id}" tabIndexCache="{10 + position()}"
                 style="white-space: nowrap;" onfocus="handleTabCaptionFocus(this)" onblur="handleTabCaptionBlur(this)">
              <xsl:if test="$state != 'disabled'"><xsl:attribute name="tabindex"><xsl:value-of select="10 + position()"/></xsl:attribute></xsl:if>
              <xsl:call-template name="accessKeyLabel">
                <xsl:with-param name="text" select="string(@caption)"/>
                <xsl:with-param name="id" select="concat(@id, '.Caption')"/>
                <xsl:with-param name="for" select="concat(@id, '.CaptionCont')"/>
                <xsl:with-param name="class" select="concat('nav_caption_', $state)"/>
              </xsl:call-template>
            </div>
          </td>
          <td id="{@id}.r" class="nav_tab_{$state}_r" style="width: {$tabs/@tabRightWidth}px; height: {$tabs/@tabHeight}px;"></td>
        </tr>
      </table>
    </td>
  </xsl:template>
</xsl:stylesheet>
