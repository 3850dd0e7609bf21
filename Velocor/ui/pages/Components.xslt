<?xml version="1.0" encoding="utf-8"?>
<!-- Shared templates and path variables of the overview and progress pages. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
    xmlns:exsl="http://exslt.org/common" exclude-result-prefixes="exsl">

  <xsl:strip-space elements="*"/>

  <!-- Every path resolved: the href of the path its relativeTo names, then its own. -->
  <xsl:variable name="resolvedPathsTree">
    <xsl:for-each select="/overview/paths/path">
      <xsl:variable name="base" select="/overview/paths/path[@id = current()/@relativeTo][1]/@href"/>
      <path id="{@id}" href="{concat($base, @href)}"/>
    </xsl:for-each>
  </xsl:variable>
  <xsl:variable name="resolvedPaths" select="exsl:node-set($resolvedPathsTree)/path"/>

  <xsl:variable name="IMGPath" select="string($resolvedPaths[@id = 'IMGDir'][1]/@href)"/>
  <xsl:variable name="JSPath" select="string($resolvedPaths[@id = 'JSDir'][1]/@href)"/>
  <xsl:variable name="CSSPath" select="string($resolvedPaths[@id = 'CSSDir'][1]/@href)"/>
  <xsl:variable name="XMLPath" select="string($resolvedPaths[@id = 'XMLDir'][1]/@href)"/>

  <xsl:variable name="resourceStrings"
      select="document(concat($XMLPath, /overview/links/link[@id = 'resourceStringLink'][1]/@filename))/resourceStrings"/>
  <xsl:variable name="pageStyle"
      select="document(concat($XMLPath, /overview/links/link[@id = 'styleLink'][1]/@filename))/style"/>

  <!-- Below 7 the engine draws PNG pictures with alpha only as element backgrounds. -->
  <xsl:variable name="oldEngine" select="/overview/IE/@version &lt; 7"/>

  <!-- The page head's links: scripts from the script path, style sheets from the style path. -->
  <xsl:template name="pageLinks">
    <xsl:for-each select="/overview/links/link">
      <xsl:choose>
        <xsl:when test="@type = 'js'">
          <script type="text/javascript" src="{concat($JSPath, @filename)}"></script>
        </xsl:when>
        <xsl:when test="@type = 'css'">
          <link rel="stylesheet" type="text/css" href="{concat($CSSPath, @filename)}"/>
        </xsl:when>
      </xsl:choose>
    </xsl:for-each>
  </xsl:template>

  <xsl:template name="pageVariables">
    <script type="text/javascript">
      <xsl:text>var blankImg = '</xsl:text><xsl:value-of select="concat($JSPath, 'blank.gif')"/>
      <xsl:text>'; var absoluteImgPath = '</xsl:text><xsl:value-of select="$CSSPath"/>
      <xsl:text>'; var imgPath = '</xsl:text><xsl:value-of select="$IMGPath"/><xsl:text>';</xsl:text>
    </script>
  </xsl:template>

  <!-- The page background's class, from the style document's background "bckMainWindow". -->
  <xsl:template name="backgroundStyle">
    <xsl:variable name="b" select="$pageStyle/background[@id = 'bckMainWindow']"/>
    <style type="text/css">
      <xsl:text>.bckMainWindow { background-color: </xsl:text><xsl:value-of select="$b/@color"/>
      <xsl:text>; background-image: url('</xsl:text><xsl:value-of select="concat($IMGPath, $b/@image)"/>
      <xsl:text>'); background-position: </xsl:text><xsl:value-of select="concat($b/@positionX, ' ', $b/@positionY)"/>
      <xsl:text>; background-repeat: </xsl:text><xsl:value-of select="$b/@repeat"/>
      <xsl:text>; } body { -webkit-user-select: none; user-select: none; }</xsl:text>
    </style>
  </xsl:template>

  <!-- A resource string's content; the first {$1}, {$2}, {$3} of each text are the parameters. -->
  <xsl:template name="resourceString">
    <xsl:param name="id"/>
    <xsl:param name="param1"/>
    <xsl:param name="param2"/>
    <xsl:param name="param3"/>
    <xsl:apply-templates select="$resourceStrings/resourceString[@id = $id][1]/node()" mode="resourceString">
      <xsl:with-param name="param1" select="$param1"/>
      <xsl:with-param name="param2" select="$param2"/>
      <xsl:with-param name="param3" select="$param3"/>
      <xsl:with-param name="depth" select="0"/>
    </xsl:apply-templates>
  </xsl:template>

  <xsl:template match="*" mode="resourceString">
    <xsl:param name="param1"/>
    <xsl:param name="param2"/>
    <xsl:param name="param3"/>
    <xsl:param name="depth"/>
    <xsl:element name="{local-name()}">
      <xsl:copy-of select="@*"/>
      <xsl:choose>
        <xsl:when test="$depth &lt; 2">
          <xsl:apply-templates select="node()" mode="resourceString">
            <xsl:with-param name="param1" select="$param1"/>
            <xsl:with-param name="param2" select="$param2"/>
            <xsl:with-param name="param3" select="$param3"/>
            <xsl:with-param name="depth" select="$depth + 1"/>
          </xsl:apply-templates>
        </xsl:when>
        <xsl:otherwise>
          <xsl:copy-of select="node()"/>
        </xsl:otherwise>
      </xsl:choose>
    </xsl:element>
  </xsl:template>

  <xsl:template match="text()" mode="resourceString">
    <xsl:param name="param1"/>
    <xsl:param name="param2"/>
    <xsl:param name="param3"/>
    <xsl:variable name="t1">
      <xsl:call-template name="replaceFirst">
        <xsl:with-param name="text" select="string(.)"/>
        <xsl:with-param name="what" select="'{$1}'"/>
        <xsl:with-param name="by" select="$param1"/>
      </xsl:call-template>
    </xsl:variable>
    <xsl:variable name="t2">
      <xsl:call-template name="replaceFirst">
        <xsl:with-param name="text" select="string($t1)"/>
        <xsl:with-param name="what" select="'{$2}'"/>
        <xsl:with-param name="by" select="$param2"/>
      </xsl:call-template>
    </xsl:variable>
    <xsl:call-template name="replaceFirst">
      <xsl:with-param name="text" select="string($t2)"/>
      <xsl:with-param name="what" select="'{$3}'"/>
      <xsl:with-param name="by" select="$param3"/>
    </xsl:call-template>
  </xsl:template>

  <xsl:template name="replaceFirst">
    <xsl:param name="text"/>
    <xsl:param name="what"/>
    <xsl:param name="by"/>
    <xsl:choose>
      <xsl:when test="contains($text, $what)">
        <xsl:value-of select="concat(substring-before($text, $what), $by, substring-after($text, $what))"/>
      </xsl:when>
      <xsl:otherwise>
        <xsl:value-of select="$text"/>
      </xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <!-- A picture of the image path at the given size. -->
  <xsl:template name="img">
    <xsl:param name="id"/>
    <xsl:param name="style"/>
    <xsl:param name="width"/>
    <xsl:param name="height"/>
    <xsl:param name="src"/>
    <xsl:choose>
      <xsl:when test="$oldEngine">
        <span class="alphaImg" style="{concat('display:inline-block;width:', $width, 'px;height:', $height,
            'px;background-image:url(', $IMGPath, $src, ');background-size:100% 100%;', $style)}">
          <xsl:if test="$id != ''"><xsl:attribute name="id"><xsl:value-of select="$id"/></xsl:attribute></xsl:if>
        </span>
      </xsl:when>
      <xsl:otherwise>
        <img src="{concat($IMGPath, $src)}" width="{$width}" height="{$height}" alt="">
          <xsl:if test="$id != ''"><xsl:attribute name="id"><xsl:value-of select="$id"/></xsl:attribute></xsl:if>
          <xsl:if test="$style != ''"><xsl:attribute name="style"><xsl:value-of select="$style"/></xsl:attribute></xsl:if>
        </img>
      </xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <!-- A box with header, body and footer drawn from a content-box style of the style document. -->
  <xsl:template name="roundImgContentBox">
    <xsl:param name="id"/>
    <xsl:param name="styleId"/>
    <xsl:param name="headerContent"/>
    <xsl:param name="bodyContent"/>
    <xsl:param name="footerContent"/>
    <xsl:variable name="s" select="$pageStyle/roundContentBoxStyle[@id = $styleId][1]"/>
    <xsl:variable name="img" select="concat($IMGPath, 'Pacemoor/')"/>
    <table id="{$id}" class="{concat('roundImgContentBox ', $styleId)}" cellpadding="0" cellspacing="0" onresize="handleRoundBoxResize(this)">
      <tr style="{concat('height:', $s/headerLeftImg/@height, 'px')}">
        <td class="roundImgContentBoxImg" style="{concat('width:', $s/headerLeftImg/@width, 'px;background-image:url(', $img, $s/headerLeftImg/@src, ')')}"></td>
        <td id="{concat($id, '.Header')}" class="roundImgContentBoxHeader roundImgContentBoxImg"
            style="{concat('background-image:url(', $img, $s/headerMiddleImg/@src, ')')}">
          <xsl:copy-of select="$headerContent"/>
        </td>
        <td class="roundImgContentBoxImg" style="{concat('width:', $s/headerRightImg/@width, 'px;background-image:url(', $img, $s/headerRightImg/@src, ')')}"></td>
      </tr>
      <tr>
        <td id="{concat($id, '.Body')}" class="roundImgContentBoxBody" colspan="3"
            style="{concat('border-left:', $s/@strokeWeight, 'px solid ', $s/@strokeColor, ';border-right:', $s/@strokeWeight,
                'px solid ', $s/@strokeColor, ';background:linear-gradient(', $s/@contentColor1, ',', $s/@contentColor2, ')')}">
          <xsl:copy-of select="$bodyContent"/>
        </td>
      </tr>
      <tr style="{concat('height:', $s/footerLeftImg/@height, 'px')}">
        <td class="roundImgContentBoxImg" style="{concat('width:', $s/footerLeftImg/@width, 'px;background-image:url(', $img, $s/footerLeftImg/@src, ')')}"></td>
        <td id="{concat($id, '.Footer')}" class="roundImgContentBoxFooter roundImgContentBoxImg"
            style="{concat('background-image:url(', $img, $s/footerMiddleImg/@src, ')')}">
          <xsl:copy-of select="$footerContent"/>
        </td>
        <td class="roundImgContentBoxImg" style="{concat('width:', $s/footerRightImg/@width, 'px;background-image:url(', $img, $s/footerRightImg/@src, ')')}"></td>
      </tr>
    </table>
  </xsl:template>

  <!-- A label with an access key: the text up to the first "&", the key, the rest. -->
  <xsl:template name="accessKeyLabel">
    <xsl:param name="text"/>
    <xsl:param name="id"/>
    <xsl:param name="for"/>
    <xsl:variable name="key" select="substring(substring-after($text, '&amp;'), 1, 1)"/>
    <label id="{$id}" for="{$for}">
      <xsl:choose>
        <xsl:when test="contains($text, '&amp;')">
          <xsl:attribute name="accesskey"><xsl:value-of select="$key"/></xsl:attribute>
          <xsl:value-of select="substring-before($text, '&amp;')"/>
          <span id="{concat($id, '.accel')}" accelchar="true" style="text-decoration:none"><xsl:value-of select="$key"/></span>
          <xsl:value-of select="substring(substring-after($text, '&amp;'), 2)"/>
        </xsl:when>
        <xsl:otherwise>
          <xsl:value-of select="$text"/>
        </xsl:otherwise>
      </xsl:choose>
    </label>
  </xsl:template>

  <!-- The skinned button: a 3 x 3 table of the style's pictures around its caption. -->
  <xsl:template name="ZVButton">
    <xsl:param name="id"/>
    <xsl:param name="actionId"/>
    <xsl:param name="caption"/>
    <xsl:param name="visible"/>
    <xsl:param name="enabled"/>
    <xsl:param name="onclick"/>
    <xsl:param name="ZVButtonStyle" select="'light'"/>
    <xsl:param name="styleId" select="'default'"/>
    <xsl:param name="buttonCssClassName"/>
    <xsl:param name="captionCssClassName"/>
    <xsl:param name="tabindex" select="0"/>
    <xsl:variable name="action" select="/overview/actions/action[@id = $actionId][1]"/>
    <xsl:variable name="theCaption">
      <xsl:choose>
        <xsl:when test="string($caption) != ''"><xsl:value-of select="$caption"/></xsl:when>
        <xsl:when test="string($action/@caption) != ''"><xsl:value-of select="$action/@caption"/></xsl:when>
        <xsl:otherwise>
          <xsl:call-template name="resourceString"><xsl:with-param name="id" select="$action/@rsCaptionId"/></xsl:call-template>
        </xsl:otherwise>
      </xsl:choose>
    </xsl:variable>
    <xsl:variable name="isVisible">
      <xsl:choose>
        <xsl:when test="string($visible) != ''"><xsl:value-of select="$visible"/></xsl:when>
        <xsl:otherwise><xsl:value-of select="$action/@visible"/></xsl:otherwise>
      </xsl:choose>
    </xsl:variable>
    <xsl:variable name="isEnabled">
      <xsl:choose>
        <xsl:when test="string($enabled) != ''"><xsl:value-of select="$enabled"/></xsl:when>
        <xsl:otherwise><xsl:value-of select="$action/@enabled"/></xsl:otherwise>
      </xsl:choose>
    </xsl:variable>
    <xsl:variable name="on" select="$isEnabled = 'true' or $isEnabled = 'True'"/>
    <xsl:variable name="state">
      <xsl:choose><xsl:when test="$on">def</xsl:when><xsl:otherwise>dis</xsl:otherwise></xsl:choose>
    </xsl:variable>
    <xsl:variable name="bs" select="$pageStyle/ZVButtonStyle[@id = $styleId][1]"/>
    <xsl:variable name="captionClass" select="$bs/state[@id = $state]/@captionClass"/>
    <xsl:if test="$isVisible = 'true' or $isVisible = 'True'">
      <table id="{$id}" class="{normalize-space(concat('ZVButton ', $buttonCssClassName))}" cellpadding="0" cellspacing="0"
          enabled="{$on}" ZVButtonStyle="{$ZVButtonStyle}" state="{$state}"
          captionClass_def="{$bs/state[@id = 'def']/@captionClass}" captionStyle_def="{$bs/state[@id = 'def']/@captionStyle}"
          captionClass_hot="{$bs/state[@id = 'hot']/@captionClass}" captionStyle_hot="{$bs/state[@id = 'hot']/@captionStyle}"
          captionClass_dwn="{$bs/state[@id = 'dwn']/@captionClass}" captionStyle_dwn="{$bs/state[@id = 'dwn']/@captionStyle}"
          captionClass_dis="{$bs/state[@id = 'dis']/@captionClass}" captionStyle_dis="{$bs/state[@id = 'dis']/@captionStyle}"
          onmouseenter="handleZVBtnMouseEnter(this)" onmouseleave="handleZVBtnMouseLeave(this)"
          onmousedown="handleZVBtnMouseDown(this, event)" onmouseup="handleZVBtnMouseUp(this)"
          onkeypress="handleZVBtnKeyPress(this, event)">
        <xsl:attribute name="onclick">
          <xsl:choose>
            <xsl:when test="$action">
              <xsl:value-of select="concat('window.external.executeAction(', &quot;'&quot;, $action/@id, &quot;'&quot;, ');')"/>
            </xsl:when>
            <xsl:otherwise><xsl:value-of select="$onclick"/></xsl:otherwise>
          </xsl:choose>
        </xsl:attribute>
        <xsl:for-each select="exsl:node-set($buttonRows)/row">
          <xsl:variable name="row" select="."/>
          <tr>
            <xsl:for-each select="part">
              <xsl:variable name="part" select="concat($row/@id, @id)"/>
              <td id="{concat($id, '.', $part)}" class="{concat('ZVButton_', $part)}"
                  style="{concat('background-image:url(', $IMGPath, 'btn_', $ZVButtonStyle, '_', $state, '_', $part, '.png)')}">
                <xsl:if test="$part = 'mm'">
                  <span id="{concat($id, '.text')}" class="{normalize-space(concat($captionClass, ' ', $captionCssClassName))}"
                      onfocus="handleZVBtnFocus(this)" onblur="handleZVBtnBlur(this)">
                    <xsl:if test="$bs/state[@id = $state]/@captionStyle != ''">
                      <xsl:attribute name="style"><xsl:value-of select="$bs/state[@id = $state]/@captionStyle"/></xsl:attribute>
                    </xsl:if>
                    <xsl:if test="$on"><xsl:attribute name="tabindex"><xsl:value-of select="$tabindex"/></xsl:attribute></xsl:if>
                    <xsl:call-template name="accessKeyLabel">
                      <xsl:with-param name="text" select="string($theCaption)"/>
                      <xsl:with-param name="id" select="concat($id, '.caption')"/>
                      <xsl:with-param name="for" select="concat($id, '.text')"/>
                    </xsl:call-template>
                  </span>
                </xsl:if>
              </td>
            </xsl:for-each>
          </tr>
        </xsl:for-each>
      </table>
    </xsl:if>
  </xsl:template>

  <xsl:variable name="buttonRows">
    <row id="t"><part id="l"/><part id="m"/><part id="r"/></row>
    <row id="m"><part id="l"/><part id="m"/><part id="r"/></row>
    <row id="b"><part id="l"/><part id="m"/><part id="r"/></row>
  </xsl:variable>

  <!-- Leaving the page with the Tab key: a generator element focused within 500 ms after a Tab
       key's release hands the focus to the host; otherwise the first control takes it. -->
  <xsl:template name="focusScript">
    <script type="text/javascript">
      <xsl:text>var tabKeyPressed = false, tabKeyTimer = null;
document.onkeyup = function (e) {
  if ((e || window.event).keyCode != 9) return;
  tabKeyPressed = true;
  if (tabKeyTimer) clearTimeout(tabKeyTimer);
  tabKeyTimer = setTimeout(function () { tabKeyPressed = false; tabKeyTimer = null; }, 500);
};
function focusFirstControl() {
  var best = null, bestIndex = 255, all = document.getElementsByTagName('*');
  for (var i = 0; i &lt; all.length; i++) {
    var el = all[i], t = el.tabIndex;
    if (el.id == 'firstTabEventGenerator' || el.id == 'lastTabEventGenerator') continue;
    if (t &gt; 0 &amp;&amp; t &lt; bestIndex &amp;&amp; el.offsetParent !== null) { best = el; bestIndex = t; }
  }
  if (best) best.focus();
}
function handleGeneratorFocus(last) {
  try {
    if (tabKeyPressed) {
      if (last) window.external.selectNextControl(); else window.external.selectPrevControl();
    } else {
      focusFirstControl();
    }
  } catch (e) {
    window.status = 'Overview ScriptException. Error name: ' + e.name + '. Error message: ' + e.message;
  }
}
</xsl:text>
    </script>
  </xsl:template>

</xsl:stylesheet>
